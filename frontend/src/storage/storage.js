// The storage view: the assets no note uses, as the core's census finds them, each with a Delete
// button that moves it (and its transcript when no note uses that either) to the desktop trash,
// and a button for all of them. The core checks again that nothing uses a file before it goes.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { cleanupText, sizeText } from './size_text.js';

export class StorageView {
  constructor(host, { onError, onClose }) {
    this.host = host;
    this.onError = onError;
    this.onClose = onClose;
    this.vaultId = null;
    this.result = '';
  }

  async show(vaultId) {
    if (vaultId !== this.vaultId) this.result = '';
    this.vaultId = vaultId;
    this.host.hidden = false;
    let unused;
    try {
      unused = await invoke('storage_unmentioned', { vaultId });
    } catch (err) {
      this.onError(err, 'The unused files could not be listed');
      return;
    }
    if (this.vaultId !== vaultId) return;
    clear(this.host);
    const deletable = new Set(unused.deletable.map((d) => d.rel_path));
    const list = h('ul', { class: 'storage-list', id: 'storage-unused' });
    for (const relPath of unused.rel_paths) {
      list.append(h('li', { class: 'storage-row', dataset: { path: relPath } },
        h('span', { class: 'storage-path' }, relPath),
        deletable.has(relPath)
          ? h('button', { class: 'storage-delete', 'aria-label': `Delete ${relPath}`, onclick: () => this.remove(relPath) }, 'Delete')
          : h('span', { class: 'hint' }, 'kept (cannot be deleted here)')));
    }
    if (unused.rel_paths.length === 0) list.append(h('li', { class: 'hint' }, 'Every file in assets/ is used by a note.'));
    const total = unused.deletable_total;
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Storage'), h('button', { onclick: () => this.onClose() }, 'Close')),
      h('h3', {}, `Unused assets (${sizeText(unused.unmentioned.bytes)})`),
      total.count > 1
        ? h('button', { id: 'storage-clean-all', onclick: () => this.removeAll(unused.deletable) },
          `Delete all ${total.count} (${sizeText(total.bytes)})`)
        : null,
      this.result ? h('p', { class: 'hint', id: 'storage-result', role: 'status' }, this.result) : null,
      list);
  }

  // Every deletable unused asset, one at a time through the same command as a single delete, so
  // each goes to the trash; the core checks each again and keeps one a note has started to use.
  async removeAll(deletable) {
    const tally = { deleted: 0, nowUsed: 0, failed: 0 };
    let firstError = null;
    for (const { rel_path: relPath } of deletable) {
      try {
        await invoke('delete_asset', { vaultId: this.vaultId, relPath });
        tally.deleted++;
      } catch (err) {
        if (err && err.kind === 'AttachmentInUse') tally.nowUsed++;
        else {
          tally.failed++;
          firstError ??= [err, relPath];
        }
      }
    }
    this.result = cleanupText(tally);
    if (firstError) this.onError(firstError[0], `${firstError[1]} could not be deleted`);
    await this.show(this.vaultId);
  }

  async remove(relPath) {
    this.result = '';
    try {
      await invoke('delete_asset', { vaultId: this.vaultId, relPath });
    } catch (err) {
      this.onError(err, `${relPath} could not be deleted`);
    }
    await this.show(this.vaultId);
  }
}
