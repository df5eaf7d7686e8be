// The "Unresolved links" view: every link in the vault that names no note, grouped by the missing
// name. A source opens its note; "Create" makes the missing note as following the link would.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { snippetText } from './references.js';
import { groupUnresolved, unresolvedSummary } from './unresolved_list.js';

export class UnresolvedView {
  constructor(host, { onOpen, onCreate, onError, onClose }) {
    this.host = host;
    this.onOpen = onOpen;
    this.onCreate = onCreate;
    this.onError = onError;
    this.onClose = onClose;
    this.vaultId = null;
    this.serial = 0;
  }

  async show(vaultId) {
    this.vaultId = vaultId;
    this.host.hidden = false;
    const serial = ++this.serial;
    let hits;
    try {
      hits = await invoke('unresolved_links', { vaultId });
    } catch (err) {
      if (serial === this.serial) this.onError(err, 'The unresolved links could not be listed');
      return;
    }
    if (serial !== this.serial) return;
    this.render(groupUnresolved(hits));
  }

  // Drawn again after the vault changed, while it is shown.
  refresh() {
    if (!this.host.hidden && this.vaultId) return this.show(this.vaultId);
    return undefined;
  }

  render(groups) {
    clear(this.host);
    const list = h('ul', { class: 'unresolved-list', id: 'unresolved-list' });
    for (const group of groups) {
      const sources = h('ul', { class: 'ref-list' }, group.sources.map((hit) => h('li', {},
        h('button', { class: 'ref-open', title: hit.rel_path, 'aria-label': `Open ${hit.rel_path}`, onclick: () => this.onOpen(hit.rel_path) },
          h('span', { class: 'ref-title' }, hit.title),
          h('span', { class: 'ref-snippet' }, snippetText(hit.snippet))))));
      list.append(h('li', { class: 'unresolved-row', dataset: { target: group.target } },
        h('div', { class: 'unresolved-head' },
          h('span', { class: 'unresolved-target' }, `[[${group.target}]]`),
          h('button', { 'aria-label': `Create ${group.target}`, onclick: () => this.onCreate(group.target) }, 'Create')),
        sources));
    }
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Unresolved links'), h('button', { onclick: () => this.onClose() }, 'Close')),
      h('p', { class: 'hint', id: 'unresolved-summary' }, unresolvedSummary(groups)),
      list);
  }
}
