// "Get a vault from the relay": the account's vaults on the relay with their size and the account's
// usage, a free folder proposed for the one picked, and its recovery; a vault this device held in a
// closed vault's sync data can be fetched as a fresh copy instead.
import { invoke } from '../../bridge.js';
import { clear, h } from '../../ui/dom.js';
import { field, outcomeLine, runBusy } from '../form.js';
import { recoveryStem, remoteRow, usageText } from './remote_rows.js';

export class RecoveryPanel {
  constructor({ onRecovered }) {
    this.onRecovered = onRecovered;
    this.list = h('div', { id: 'sync-remote-vaults' });
    this.out = outcomeLine('sync-recovery-outcome');
    const button = h('button', { id: 'sync-list-remote', type: 'button' }, 'Get a vault from the relay');
    button.onclick = () => runBusy(button, this.out, () => this.load());
    this.el = h('section', { id: 'sync-recovery', class: 'settings-group' }, h('h3', {}, 'Vaults on the relay'),
      h('p', { class: 'hint' }, 'A vault of this account that is not on this device can be brought here from the relay.'),
      button, this.list, this.out.el);
  }

  async load() {
    const answer = await invoke('sync_list_remote_vaults');
    clear(this.list);
    const rows = (answer?.vaults || []).map(remoteRow);
    const usage = usageText(answer?.usage);
    if (usage) this.list.append(h('p', { id: 'sync-usage', class: 'hint' }, usage));
    if (!rows.length) {
      this.list.append(h('p', { class: 'hint' }, 'The relay holds no vault of this account that is not on this device already.'));
      return;
    }
    this.list.append(h('ul', { class: 'sync-remote-list' }, ...rows.map((row) => this.rowItem(row))));
  }

  rowItem(row) {
    const holder = h('div', { class: 'sync-remote-pick' });
    const pick = h('button', { id: `recover-${row.vault}`, type: 'button', disabled: Boolean(row.refused) }, 'Get this vault');
    pick.onclick = () => runBusy(pick, this.out, async () => {
      const name = await invoke('sync_recovery_name_for', { vaultHex: row.vault, stem: recoveryStem(row) });
      this.confirm(holder, row, name);
    });
    return h('li', { class: 'sync-remote', 'data-vault': row.vault },
      h('span', { class: 'sync-remote-title' }, row.title), ' ',
      h('span', { class: 'hint' }, row.size),
      row.closedHere !== null ? h('span', { class: 'hint' }, ` · held here before${row.closedHere ? ` in ${row.closedHere}` : ''}`) : null,
      row.refused ? h('span', { class: 'setting-error' }, ` ${row.refused}`) : null, ' ', pick, holder);
  }

  // The proposed folder name, changeable, and the recovery itself.
  confirm(holder, row, proposed) {
    const name = field(`recover-name-${row.vault}`, 'Folder name', { value: proposed });
    const go = h('button', { id: `recover-go-${row.vault}`, type: 'button' }, 'Recover');
    const recover = (freshCopy) => runBusy(go, this.out, async () => {
      try {
        const entry = await invoke('sync_recover_vault', { vaultHex: row.vault, name: name.input.value, freshCopy });
        this.out.done(`Recovered into ${entry.display_path || entry.path}. Its notes arrive as it syncs.`);
        clear(holder);
        await this.onRecovered(entry);
      } catch (err) {
        if (err?.kind === 'VaultAlreadySyncedHere' && err.closed && !freshCopy) {
          const fresh = h('button', { id: `recover-fresh-${row.vault}`, type: 'button' }, 'Get a fresh copy');
          fresh.onclick = () => recover(true);
          holder.append(h('p', { class: 'hint' }, 'A closed vault on this device still holds this vault\'s sync data. A fresh copy sets it aside and brings the relay\'s copy.'), fresh);
        }
        throw err;
      }
    });
    go.onclick = () => recover(false);
    holder.replaceChildren(name.row, go);
    name.input.focus();
  }
}
