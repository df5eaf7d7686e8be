// The quick switcher (Ctrl+O): the pages whose title holds what is typed, best first; Enter opens
// the chosen one. Answers to older keystrokes are dropped, as in the search box. Opened as the
// command palette it lists, above the pages, the commands the typed words pick; Enter runs one.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { commandRow } from '../palette/palette.js';
import { rankEntries } from '../palette/rank.js';
import { orderSuggestions } from '../tree/order.js';

export class QuickSwitcher {
  // commands() answers the palette's entries when it opens; onRun(id) runs the chosen one.
  constructor(host, { onOpen, onError, commands, onRun }) {
    this.host = host;
    this.onOpen = onOpen;
    this.onError = onError;
    this.commands = commands || (() => []);
    this.onRun = onRun || (() => {});
    this.palette = false;
    this.entries = [];
    this.vaultId = null;
    this.sent = 0;
    this.hits = [];
    this.chosen = 0;
    this.input = h('input', { type: 'text', id: 'switcher-input', 'aria-label': 'Open a page', placeholder: 'Open a page…', autocomplete: 'off' });
    this.list = h('ul', { class: 'switcher-list', id: 'switcher-list' });
    host.append(h('div', { class: 'switcher-panel' }, this.input, this.list));
    host.addEventListener('click', (e) => { if (e.target === host) this.close(); });
    this.input.addEventListener('input', () => this.run());
    this.input.addEventListener('keydown', (e) => this.key(e));
  }

  setVault(vaultId) {
    this.vaultId = vaultId;
    this.close();
  }

  // Pages only, or with `palette` the commands too (these need no vault).
  open({ palette = false } = {}) {
    if (!this.vaultId && !palette) return;
    this.palette = palette;
    this.entries = palette ? this.commands() : [];
    const label = palette ? 'Run a command or open a page' : 'Open a page';
    this.input.setAttribute('aria-label', label);
    this.input.placeholder = `${label}…`;
    // Focus goes back where it was when the switcher closes without opening anything.
    if (this.host.hidden) this.returnTo = document.activeElement;
    this.host.hidden = false;
    this.input.value = '';
    this.input.focus();
    this.run();
  }

  close() {
    this.sent += 1;
    const hadFocus = this.host.contains(document.activeElement);
    this.host.hidden = true;
    if (hadFocus && this.returnTo && this.returnTo.isConnected) this.returnTo.focus({ preventScroll: true });
  }

  key(e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      this.close();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      this.chosen = Math.min(Math.max(this.chosen + step, 0), Math.max(this.hits.length - 1, 0));
      this.render();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const hit = this.hits[this.chosen];
      if (hit) this.choose(hit);
    }
  }

  choose(hit) {
    this.close();
    if (hit.command) this.onRun(hit.command.id);
    else this.onOpen(hit.rel_path);
  }

  async run() {
    const serial = ++this.sent;
    // The commands are known at once: they are shown (and Enter runs them) before the pages come.
    const commands = this.palette ? rankEntries(this.entries, this.input.value).map((command) => ({ command })) : [];
    if (this.palette) {
      this.hits = commands;
      this.chosen = 0;
      this.render();
    }
    if (!this.vaultId) return;
    let answer;
    try {
      answer = await invoke('suggest_pages', { vaultId: this.vaultId, query: this.input.value });
    } catch (err) {
      if (serial === this.sent) this.onError(err, 'The pages could not be listed');
      return;
    }
    if (serial !== this.sent) return;
    if (!this.palette) this.chosen = 0;
    // A page the palette already lists among its recent pages is not listed again below.
    const listed = new Set(commands.map((hit) => hit.command.page).filter(Boolean));
    this.hits = [...commands, ...orderSuggestions(this.input.value, answer).filter((hit) => !listed.has(hit.rel_path))];
    this.render();
  }

  render() {
    clear(this.list);
    this.hits.forEach((hit, i) => {
      const choose = () => this.choose(hit);
      this.list.append(h('li', { class: i === this.chosen ? 'chosen' : null },
        hit.command ? commandRow(hit.command, choose)
          : h('button', { onclick: choose }, hit.title, h('span', { class: 'search-path' }, hit.rel_path))));
    });
    if (this.hits.length === 0) {
      this.list.append(h('li', { class: 'hint' }, this.palette ? 'No command or page matches.' : 'No page has that title.'));
    }
    this.list.querySelector('li.chosen')?.scrollIntoView({ block: 'nearest' });
  }
}
