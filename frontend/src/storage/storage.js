// The storage view: the assets no note uses, as the core's census finds them, each with a Delete
// button that moves it (and its transcript when no note uses that either) to the desktop trash.
// The core checks again that nothing uses the file before it goes.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';

export class StorageView {
  constructor(host, { onError, onClose }) {
    this.host = host;
    this.onError = onError;
    this.onClose = onClose;
    this.vaultId = null;
  }

  async show(vaultId) {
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
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Storage'), h('button', { onclick: () => this.onClose() }, 'Close')),
      h('h3', {}, 'Unused assets'),
      list);
  }

  async remove(relPath) {
    try {
      await invoke('delete_asset', { vaultId: this.vaultId, relPath });
    } catch (err) {
      this.onError(err, `${relPath} could not be deleted`);
    }
    await this.show(this.vaultId);
  }
}
