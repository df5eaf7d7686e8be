// The vault's attachments as sync sees them, shown in the storage view: each one's state and size,
// a restore for one this device removed or failed to fetch, and a delete here or on every device
// behind a question.
import { invoke } from '../../bridge.js';
import { clear, h } from '../../ui/dom.js';
import { askingButton, outcomeLine, runBusy } from '../form.js';
import { pathKey } from '../decisions/decision_rows.js';
import { assetLine } from './asset_rows.js';

// The palette's entry: the storage view opened at this panel, its list read.
export const ASSETS_ACTION = { id: 'sync.assets', title: 'Attachments as sync sees them', keywords: ['sync', 'attachments', 'assets', 'restore', 'delete', 'everywhere', 'storage'] };

export class AssetsPanel {
  // `vault()` answers the open vault ({id}) or null.
  constructor(vault) {
    this.vault = vault;
    this.shownFor = null;
    this.list = h('div', { id: 'sync-assets-list' });
    this.out = outcomeLine('sync-assets-outcome');
    const show = h('button', { id: 'sync-assets-show', type: 'button' }, 'Show attachments');
    show.onclick = () => runBusy(show, this.out, () => this.load());
    this.el = h('details', { id: 'sync-assets', class: 'settings-group' }, h('summary', {}, 'Attachments as sync sees them'),
      show, this.list, this.out.el);
  }

  // The panel for the storage view of `vaultId`: another vault's list does not stay in it.
  forVault(vaultId) {
    if (vaultId !== this.shownFor) {
      clear(this.list);
      this.out.clear();
      this.shownFor = vaultId;
    }
    return this.el;
  }

  // Opened and read, as the palette's entry asks.
  async open() {
    this.el.open = true;
    const show = this.el.querySelector('#sync-assets-show');
    show.focus();
    await runBusy(show, this.out, () => this.load());
  }

  async load() {
    const vaultId = this.vault()?.id;
    if (!vaultId) return;
    const report = await invoke('sync_asset_status', { vaultId });
    clear(this.list);
    const assets = report?.assets || [];
    if (!assets.length) {
      this.list.append(h('p', { class: 'hint' }, 'Sync knows no attachment of this vault.'));
      return;
    }
    const again = async (work, said) => { await work(); this.out.done(said); await this.load(); };
    this.list.append(h('ul', { class: 'sync-asset-list' }, ...assets.map((a) => {
      const key = pathKey(a.path);
      const restore = a.restorable ? h('button', { id: `asset-restore-${key}`, type: 'button' }, 'Restore') : null;
      if (restore) {
        restore.onclick = () => runBusy(restore, this.out, () => again(() => invoke('sync_restore_asset', { vaultId, assetId: a.asset_id }),
          `${a.path} will be fetched again with the next sync.`));
      }
      const remove = (scope, label, question) => askingButton(`asset-delete-${scope}-${key}`, label, question,
        (button) => runBusy(button, this.out, () => again(() => invoke('sync_delete_asset_everywhere', { vaultId, relPath: a.path, scope }),
          scope === 'everywhere' ? `${a.path} was moved to the trash; the other devices delete it with their next sync.` : `${a.path} was moved to the trash on this device.`)));
      return h('li', { class: 'sync-asset', 'data-path': a.path }, assetLine(a), ' ', restore,
        a.deletable ? remove('everywhere', 'Delete everywhere', `Delete ${a.path} on this device and on every other device?`) : null,
        a.deletable ? remove('local-only', 'Delete here', `Delete ${a.path} on this device only? The other devices keep it.`) : null);
    })));
  }
}
