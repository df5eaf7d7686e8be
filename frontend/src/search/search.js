// The sidebar's search box: pages whose path or title holds the words, and the blocks that match
// them with the matched words marked. Typing sends a query after a short pause; an answer that
// arrives after a newer query was sent is dropped, so the list always shows the latest words.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';

const PAUSE_MS = 120;

export class SearchPanel {
  constructor(input, results, { onOpen, onError }) {
    this.input = input;
    this.results = results;
    this.onOpen = onOpen;
    this.onError = onError;
    this.vaultId = null;
    this.sent = 0;
    this.timer = null;
    input.addEventListener('input', () => this.schedule());
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.reset();
      if (e.key === 'Enter') {
        const first = this.results.querySelector('button');
        if (first) first.click();
      }
    });
  }

  setVault(vaultId) {
    this.vaultId = vaultId;
    this.reset();
  }

  reset() {
    this.input.value = '';
    this.sent += 1;
    clearTimeout(this.timer);
    clear(this.results);
    this.results.hidden = true;
  }

  schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), PAUSE_MS);
  }

  async run() {
    const query = this.input.value;
    const serial = ++this.sent;
    if (!this.vaultId || query.trim() === '') {
      clear(this.results);
      this.results.hidden = true;
      return;
    }
    let answer;
    try {
      answer = await invoke('search', { vaultId: this.vaultId, query });
    } catch (err) {
      if (serial === this.sent) this.onError(err, 'The search failed');
      return;
    }
    if (serial !== this.sent) return;
    this.render(answer);
  }

  render(answer) {
    clear(this.results);
    this.results.hidden = false;
    if (answer.pages.length === 0 && answer.blocks.length === 0) {
      this.results.append(h('p', { class: 'hint' }, 'Nothing found.'));
      return;
    }
    if (answer.pages.length > 0) {
      this.results.append(h('h3', { class: 'search-heading' }, 'Pages'));
      this.results.append(h('ul', { class: 'search-list' },
        answer.pages.map((page) => h('li', {},
          h('button', { class: 'search-page', title: page.rel_path, onclick: () => this.onOpen(page.rel_path) },
            page.title, h('span', { class: 'search-path' }, page.rel_path))))));
    }
    if (answer.blocks.length > 0) {
      this.results.append(h('h3', { class: 'search-heading' }, 'Text'));
      this.results.append(h('ul', { class: 'search-list' },
        answer.blocks.map((hit) => h('li', {},
          h('button', { class: 'search-block', title: hit.rel_path, onclick: () => this.onOpen(hit.rel_path) },
            h('span', { class: 'search-snippet' },
              hit.snippet.map((run) => (run.highlight ? h('mark', {}, run.text) : run.text))),
            h('span', { class: 'search-path' }, hit.title))))));
      if (answer.truncated) this.results.append(h('p', { class: 'hint' }, 'Only the best 50 matches are shown.'));
    }
  }
}
