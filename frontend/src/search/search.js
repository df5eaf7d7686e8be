// The sidebar's search box: pages whose path or title holds the words, and the blocks that match
// them with the matched words marked. Typing sends a query after a short pause; an answer that
// arrives after a newer query was sent is dropped, so the list always shows the latest words. While
// the vault's first index is built, a query waits for it and the list says how far it has come.
import { invoke, listen } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { indexingText, nextIndexing } from './indexing.js';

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
    // The first index's progress ({done, total}) while it runs, and whether a query waits for its answer.
    this.indexing = null;
    this.waiting = false;
    listen('index://progress', (report) => {
      this.indexing = nextIndexing(this.indexing, report, this.vaultId);
      if (this.waiting && report?.vault_id === this.vaultId) this.showIndexing(report);
    });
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
    this.indexing = null;
    this.reset();
  }

  reset() {
    this.input.value = '';
    this.sent += 1;
    this.waiting = false;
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
      this.waiting = false;
      clear(this.results);
      this.results.hidden = true;
      return;
    }
    this.waiting = true;
    if (this.indexing) this.showIndexing(this.indexing);
    let answer;
    try {
      answer = await invoke('search', { vaultId: this.vaultId, query });
    } catch (err) {
      if (serial === this.sent) {
        this.waiting = false;
        this.onError(err, 'The search failed');
      }
      return;
    }
    if (serial !== this.sent) return;
    this.waiting = false;
    this.render(answer);
  }

  // The line that stands for the answers while the query waits for the index; a walk just over
  // shows all its notes until the answer comes.
  showIndexing(progress) {
    clear(this.results);
    this.results.hidden = false;
    this.results.append(h('p', { class: 'hint search-indexing', role: 'status' }, indexingText(progress)));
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
