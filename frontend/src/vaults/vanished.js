// A vault whose folder went away while it was open (deleted, moved, an unplugged drive): the window
// says so by the vault's name instead of listing an empty tree and the platform's error text, and
// offers to find the folder again or to close the vault. Unsaved text stays in its recovery slot,
// which the core keeps outside the vault folder.
import { errorText, h } from '../ui/dom.js';

// The open vault's listing when its folder is gone, or null while it is there (or not listed).
export function goneVault(vaults, id) {
  const vault = (vaults || []).find((v) => v.id === id);
  return vault && vault.exists === false ? vault : null;
}

export function goneText(vault) {
  return `The folder of ${vault.name} is gone: ${vault.display_path || vault.path} was moved or deleted. `
    + 'Unsaved text is kept until the folder is found again.';
}

const trimmedPath = (path) => {
  const t = String(path ?? '').trim();
  return t.length > 1 ? t.replace(/\/+$/, '') : t;
};

// What locating the folder at `typed` asks of the core. The same place again (the folder put back, or
// made anew) is the vault confirmed at its folder; another place is the folder that moved there, whose
// history, recovery slots and sync state go with it.
export function locateRequest(vault, typed) {
  const path = trimmedPath(typed);
  if (!path) return { error: 'Type the folder where the vault is now.' };
  if (path === trimmedPath(vault.path)) return { command: 'reconfirm_vault', args: { id: vault.id } };
  return { command: 'open_vault', args: { path, adopt: true } };
}

// Why the folder at `typed` could not be taken as the vault's, in the window's words.
export function locateProblem(err, vault, typed) {
  const path = trimmedPath(typed);
  const text = errorText(err);
  if (err?.kind === 'NotFound' || /\(os error 2\)\s*$/.test(text)) return `There is no folder at ${path}.`;
  // A folder the core holds no history of under another name is some other folder.
  if (err?.kind === 'AdoptionUnavailable') return `${path} is not the folder of ${vault.name}.`;
  return `${path} could not be opened: ${text}`;
}

// The panel shown in the tree's place while the folder is gone. `listVaults` answers the vault list
// afresh, `invoke` runs a command; `onGone(vault)` runs once when the panel comes, `onFound(vault,
// entry)` when the folder was located (entry: the vault's listing now), `onClose(vault)` on Close.
export class VanishedPanel {
  constructor(tree, { listVaults, invoke, onGone, onFound, onClose }) {
    this.tree = tree;
    this.listVaults = listVaults;
    this.invoke = invoke;
    this.onGone = onGone;
    this.onFound = onFound;
    this.onClose = onClose;
    // Laid out as the tree and the vault form it stands in for.
    this.el = h('div', { id: 'vault-gone', class: 'tree vault-gone', role: 'alert' });
    this.el.hidden = true;
    tree.before(this.el);
    this.vault = null;
  }

  get shown() {
    return this.vault !== null;
  }

  // Whether the vault `id` has lost its folder (one listing of the vaults); the panel shows if so.
  async check(id) {
    if (!id) return false;
    let vaults;
    try {
      vaults = await this.listVaults();
    } catch (_) {
      return false;
    }
    const vault = goneVault(vaults, id);
    if (!vault) return false;
    if (!this.shown) {
      this.show(vault);
      this.onGone(vault);
    }
    return true;
  }

  // The folder located at `typed`: null once the vault is open from it, else why not.
  async locate(vault, typed) {
    const ask = locateRequest(vault, typed);
    if (ask.error) return ask.error;
    let entry;
    try {
      entry = await this.invoke(ask.command, ask.args);
    } catch (err) {
      return locateProblem(err, vault, typed);
    }
    await this.onFound(vault, entry);
    return null;
  }

  show(vault) {
    this.vault = vault;
    this.tree.hidden = true;
    this.el.hidden = false;
    const field = h('input', {
      type: 'text', id: 'vault-gone-path', value: vault.path, 'aria-label': `Folder of ${vault.name}`,
    });
    const problem = h('p', { class: 'hint vault-gone-problem', role: 'status' });
    const locate = async () => {
      problem.textContent = '';
      const text = await this.locate(vault, field.value);
      if (text) problem.textContent = text;
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); locate(); }
    });
    const finder = h('div', { class: 'vault-form vault-gone-locate' },
      h('label', { for: 'vault-gone-path' }, 'The folder is now at'),
      field,
      h('button', { type: 'button', id: 'vault-gone-open', class: 'primary', onclick: locate }, 'Open it here'));
    finder.hidden = true;
    this.el.replaceChildren(
      h('p', { class: 'vault-gone-text' }, goneText(vault)),
      h('div', { class: 'vault-form-actions vault-gone-actions' },
        h('button', {
          type: 'button', id: 'vault-gone-find', class: 'primary',
          onclick: () => { finder.hidden = false; field.focus(); field.select(); },
        }, 'Locate the folder…'),
        h('button', { type: 'button', id: 'vault-gone-close', onclick: () => this.onClose(vault) }, 'Close the vault')),
      finder,
      problem);
  }

  hide() {
    this.vault = null;
    this.el.hidden = true;
    this.el.replaceChildren();
    this.tree.hidden = false;
  }
}
