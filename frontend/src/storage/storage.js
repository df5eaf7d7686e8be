// The storage view: what the vault takes on disk, the assets no note uses (each deleted to the
// desktop trash, or all of them in one clean-up), and every attachment with the notes that mention
// it, where it can be opened in its program or saved elsewhere, and an image copied or shared. The
// core checks again that nothing uses a file before it goes.
import { invoke } from '../bridge.js';
import { clear, errorText, h } from '../ui/dom.js';
import { cleanupText, sizeText, summaryLines } from './size_text.js';

export class StorageView {
  // onOpen(relPath): a note named as a mention was chosen; extra(vaultId): a section drawn last
  // (the attachments as sync sees them), kept by its owner between drawings.
  constructor(host, { onError, onClose, onOpen, extra }) {
    this.host = host;
    this.onError = onError;
    this.onClose = onClose;
    this.onOpen = onOpen || (() => {});
    this.extra = extra || (() => null);
    this.vaultId = null;
    this.result = '';
    this.inventoryOpen = false;
  }

  async show(vaultId) {
    if (vaultId !== this.vaultId) {
      this.result = '';
      this.inventoryOpen = false;
    }
    this.vaultId = vaultId;
    this.host.hidden = false;
    let unused;
    let summary;
    try {
      [unused, summary] = await Promise.all([
        invoke('storage_unmentioned', { vaultId }),
        invoke('storage_summary', { vaultId }).catch((err) => ({ error: err })),
      ]);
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
    const inventory = h('details', {
      id: 'storage-inventory', open: this.inventoryOpen,
      ontoggle: (e) => {
        this.inventoryOpen = e.target.open;
        if (e.target.open) this.fillInventory(e.target);
      },
    }, h('summary', {}, 'Every attachment and where it is mentioned'));
    // Sections left out are null, which append would write out as the word "null".
    this.host.append(...[
      h('header', { class: 'settings-head' }, h('h2', {}, 'Storage'), h('button', { onclick: () => this.onClose() }, 'Close')),
      this.summary(summary),
      h('h3', {}, `Unused assets (${sizeText(unused.unmentioned.bytes)})`),
      total.count > 1
        ? h('button', { id: 'storage-clean-all', onclick: () => this.removeAll(unused.deletable) },
          `Delete all ${total.count} (${sizeText(total.bytes)})`)
        : null,
      this.result ? h('p', { class: 'hint', id: 'storage-result', role: 'status' }, this.result) : null,
      list,
      inventory,
      this.extra(vaultId),
    ].filter(Boolean));
    if (this.inventoryOpen) await this.fillInventory(inventory);
  }

  summary(summary) {
    if (summary.error) return h('p', { class: 'hint', role: 'alert', id: 'storage-summary' }, `The sizes could not be worked out: ${errorText(summary.error)}`);
    return h('dl', { class: 'storage-summary', id: 'storage-summary' },
      summaryLines(summary).flatMap(([label, text]) => [h('dt', {}, label), h('dd', {}, text)]));
  }

  // The inventory is read when it is opened: on a large vault it is a walk of every file.
  async fillInventory(details) {
    let inventory;
    try {
      inventory = await invoke('storage_inventory', { vaultId: this.vaultId });
    } catch (err) {
      details.replaceChildren(details.firstChild, h('p', { class: 'hint', role: 'alert' }, `The attachments could not be listed: ${errorText(err)}`));
      return;
    }
    const rows = inventory.rows.filter((row) => row.kind !== 'note' && row.kind !== 'sidecar');
    const table = h('table', { class: 'keys storage-inventory' }, h('tbody', {}, rows.map((row) => this.assetRow(row))));
    details.replaceChildren(details.firstChild,
      rows.length ? table : h('p', { class: 'hint' }, 'The vault holds no attachments.'));
  }

  assetRow(row) {
    const out = h('td', { class: 'storage-asset-out' });
    const say = (node) => out.replaceChildren(node);
    const act = (label, work, done) => h('button', {
      class: `storage-${label.toLowerCase().replace(/[^a-z]+/g, '-').replace(/-$/, '')}`,
      'aria-label': `${label} ${row.rel_path}`,
      onclick: async () => {
        try {
          const reply = await work();
          say(done(reply));
        } catch (err) {
          say(h('span', { class: 'setting-error', role: 'alert' }, errorText(err)));
        }
      },
    }, label);
    const args = { vaultId: this.vaultId, relPath: row.rel_path };
    const buttons = [act('Where used', () => invoke('storage_mentions', args), (notes) => (notes.length
      ? h('ul', { class: 'storage-mentions' }, notes.map((n) => h('li', {}, h('button', {
        class: 'storage-mention', onclick: () => this.onOpen(n.rel_path),
      }, n.rel_path))))
      : h('span', { class: 'hint' }, 'No note mentions it.')))];
    if (row.openable) {
      buttons.push(act('Open', () => invoke('open_in_default_app', args), () => h('span', { class: 'hint' }, 'Opened in its program.')));
    }
    if (row.kind === 'image') {
      buttons.push(act('Copy image', () => invoke('copy_asset_image', args), () => h('span', { class: 'hint' }, 'Copied.')));
    }
    buttons.push(h('button', {
      class: 'storage-save-as', 'aria-label': `Save a copy of ${row.rel_path}`,
      onclick: () => say(this.saveField(row.rel_path, say)),
    }, 'Save as…'));
    buttons.push(act('Share', () => invoke('share_asset', args), () => h('span', { class: 'hint' }, 'Shared.')));
    return h('tr', { class: 'storage-asset', dataset: { path: row.rel_path } },
      h('td', {}, row.rel_path), h('td', {}, sizeText(row.size_bytes)), h('td', {}, buttons), out);
  }

  // Where a copy goes: a full path, typed; Enter saves it, Escape leaves it.
  saveField(relPath, say) {
    const field = h('input', {
      type: 'text', class: 'storage-dest', 'aria-label': `Full path to save ${relPath} to`, placeholder: '/home/me/Pictures/copy.png',
    });
    field.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        say(h('span'));
      }
      if (e.key !== 'Enter') return;
      e.preventDefault();
      const dest = field.value.trim();
      // A relative path would land wherever the program was started from.
      if (!dest.startsWith('/') && !dest.startsWith('file:')) {
        say(h('span', {}, field, h('span', { class: 'setting-error', role: 'alert' }, 'Enter the full path of the copy, starting with /.')));
        field.focus();
        return;
      }
      try {
        await invoke('save_asset_as', { vaultId: this.vaultId, relPath, dest });
        say(h('span', { class: 'hint' }, `Saved as ${dest}.`));
      } catch (err) {
        say(h('span', {}, field, h('span', { class: 'setting-error', role: 'alert' }, errorText(err))));
        field.focus();
      }
    });
    queueMicrotask(() => field.focus());
    return field;
  }

  // Every deletable unused asset in one clean-up: the core checks each again, keeps one a note has
  // started to use, and moves the others to the trash.
  async removeAll(deletable) {
    try {
      const done = await invoke('storage_clean_unused', {
        vaultId: this.vaultId, assets: deletable.map(({ rel_path: relPath, scope }) => ({ rel_path: relPath, scope })),
      });
      this.result = cleanupText({ deleted: done.deleted, nowUsed: done.now_used, failed: done.failures.length });
      const first = done.failures[0];
      if (first) this.onError({ message: first.reason_spec?.detail || first.reason_spec?.kind || 'unknown' }, `${first.rel_path} could not be deleted`);
    } catch (err) {
      this.result = '';
      this.onError(err, 'The unused files could not be cleaned up');
    }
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
