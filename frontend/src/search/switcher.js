// The quick switcher (Ctrl+O): the pages whose title holds what is typed, best first; Enter opens
// the chosen one. Answers to older keystrokes are dropped, as in the search box.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';

export class QuickSwitcher {
  constructor(host, { onOpen, onError }) {
    this.host = host;
    this.onOpen = onOpen;
    this.onError = onError;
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

  open() {
    if (!this.vaultId) return;
    this.host.hidden = false;
    this.input.value = '';
    this.input.focus();
    this.run();
  }

  close() {
    this.sent += 1;
    this.host.hidden = true;
  }

  key(e) {
    if (e.key === 'Escape') this.close();
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      this.chosen = Math.min(Math.max(this.chosen + step, 0), Math.max(this.hits.length - 1, 0));
      this.render();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const hit = this.hits[this.chosen];
      if (hit) {
        this.close();
        this.onOpen(hit.rel_path);
      }
    }
  }

  async run() {
    const serial = ++this.sent;
    let answer;
    try {
      answer = await invoke('suggest_pages', { vaultId: this.vaultId, query: this.input.value });
    } catch (err) {
      if (serial === this.sent) this.onError(err, 'The pages could not be listed');
      return;
    }
    if (serial !== this.sent) return;
    this.hits = answer.hits;
    this.chosen = 0;
    this.render();
  }

  render() {
    clear(this.list);
    this.hits.forEach((hit, i) => {
      this.list.append(h('li', { class: i === this.chosen ? 'chosen' : null },
        h('button', { onclick: () => { this.close(); this.onOpen(hit.rel_path); } },
          hit.title, h('span', { class: 'search-path' }, hit.rel_path))));
    });
    if (this.hits.length === 0) this.list.append(h('li', { class: 'hint' }, 'No page has that title.'));
  }
}
