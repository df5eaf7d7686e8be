// The vault picker: the registered vaults, creating a vault in a folder, opening an existing folder
// (with the adoption question when the folder is a vault Tovel knew elsewhere), closing a vault and
// confirming a restored vault's folder again.
import { invoke } from '../bridge.js';
import { clear, errorText, h } from '../ui/dom.js';
import { networkWarningText } from '../warnings/health_text.js';

export class VaultPicker {
  constructor(el, { onActivate, beforeClose = async () => {}, onClosed = () => {}, notice }) {
    this.el = el;
    this.onActivate = onActivate;
    this.beforeClose = beforeClose;
    this.onClosed = onClosed;
    this.notice = notice;
    this.vaults = [];
    this.activeId = null;
  }

  async refresh() {
    this.vaults = await invoke('list_vaults');
    this.render();
    return this.vaults;
  }

  render() {
    clear(this.el);
    const list = h('ul', { class: 'vault-list' });
    for (const vault of this.vaults) {
      const status = vault.unavailable ? (vault.exists ? 'not confirmed' : 'folder missing') : '';
      list.append(h('li', { class: 'vault-item' + (vault.id === this.activeId ? ' active' : ''), dataset: { id: vault.id } },
        h('button', { class: 'vault-open', onclick: () => this.activate(vault) },
          h('span', { class: 'vault-name' }, vault.name),
          h('span', { class: 'vault-path' }, vault.display_path),
          status ? h('span', { class: 'vault-status' }, status) : null),
        vault.unavailable && vault.exists
          ? h('button', { class: 'secondary', onclick: () => this.reconfirm(vault) }, 'This is the vault')
          : null,
        h('button', { class: 'secondary', title: 'Remove from the list (the folder stays)', onclick: () => this.close(vault) }, 'Close'),
        this.networkWarning(vault)));
    }
    const pathInput = h('input', { type: 'text', id: 'vault-path', placeholder: '/home/me/Notes', 'aria-label': 'Folder of the vault' });
    const form = h('form', { class: 'vault-form', onsubmit: (e) => { e.preventDefault(); } },
      h('label', { for: 'vault-path' }, 'Folder'),
      pathInput,
      h('div', { class: 'vault-form-actions' },
        h('button', { type: 'button', id: 'vault-create', class: 'primary', onclick: () => this.create(pathInput.value) }, 'Create vault here'),
        h('button', { type: 'button', id: 'vault-open-folder', onclick: () => this.open(pathInput.value) }, 'Open folder as vault')));
    this.el.append(
      h('h2', {}, 'Vaults'),
      this.vaults.length ? list : h('p', { class: 'hint' }, 'No vault yet. A vault is an ordinary folder of Markdown notes.'),
      form);
  }

  // A vault on a network drive is warned of until the warning is dismissed (kept in config.toml).
  networkWarning(vault) {
    const text = networkWarningText(vault);
    if (!text) return null;
    return h('p', { class: 'hint vault-network-warning', role: 'status' }, text, ' ',
      h('button', {
        class: 'vault-network-dismiss', onclick: async () => {
          try {
            await invoke('dismiss_network_warning', { vaultId: vault.id });
          } catch (err) {
            this.notice.error(err, 'The warning could not be dismissed');
          }
          await this.refresh().catch((err) => this.notice.error(err, 'The vaults could not be listed'));
        },
      }, 'Do not warn again'));
  }

  async activate(vault) {
    try {
      await this.onActivate(vault.id);
    } catch (err) {
      this.notice.error(err, `${vault.name} could not be opened`);
    }
  }

  async create(path) {
    try {
      const entry = await invoke('create_vault', { path: path.trim() });
      await this.refresh();
      await this.onActivate(entry.id, { created: true });
    } catch (err) {
      this.notice.error(err, 'The vault could not be created');
    }
  }

  async open(path, adopt) {
    try {
      const args = { path: path.trim() };
      if (adopt !== undefined) args.adopt = adopt;
      const entry = await invoke('open_vault', args);
      await this.refresh();
      await this.onActivate(entry.id);
    } catch (err) {
      if (err && err.kind === 'VaultAdoptable') {
        this.notice.ask(errorText(err), [
          { label: 'Keep history and sync state', primary: true, run: () => this.open(path, true) },
          { label: 'Open as a new vault', run: () => this.open(path, false) },
        ]);
        return;
      }
      this.notice.error(err, 'The folder could not be opened');
    }
  }

  async close(vault) {
    try {
      await this.beforeClose(vault.id);
      await invoke('close_vault', { id: vault.id });
      if (vault.id === this.activeId) this.activeId = null;
      this.onClosed(vault.id);
      await this.refresh();
    } catch (err) {
      this.notice.error(err, `${vault.name} could not be closed`);
    }
  }

  async reconfirm(vault) {
    try {
      await invoke('reconfirm_vault', { id: vault.id });
      await this.refresh();
    } catch (err) {
      this.notice.error(err, `${vault.name} could not be confirmed`);
    }
  }
}
