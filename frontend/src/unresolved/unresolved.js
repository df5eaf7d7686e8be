// The "Unresolved links" view: every link of the vault that names no page, by the name it gives,
// with the notes and words it is written in. Choosing a name creates its note (as following the
// link in the editor does); choosing a place opens the note that holds the link.
import { invoke } from '../bridge.js';
import { clear, errorText, h } from '../ui/dom.js';
import { byTarget } from './by_target.js';

export class UnresolvedView {
  // onCreate(target): follow the link (which makes its note); onOpen(relPath): open a note.
  constructor(host, { onCreate, onOpen, onClose }) {
    this.host = host;
    this.onCreate = onCreate;
    this.onOpen = onOpen;
    this.onClose = onClose;
    this.vaultId = null;
  }

  async show(vaultId) {
    this.vaultId = vaultId;
    this.host.hidden = false;
    let hits;
    try {
      hits = await invoke('unresolved_links', { vaultId });
    } catch (err) {
      clear(this.host);
      this.host.append(this.head(), h('p', { class: 'hint', role: 'alert' }, `The links could not be listed: ${errorText(err)}`));
      return;
    }
    if (this.vaultId !== vaultId) return;
    clear(this.host);
    const groups = byTarget(hits);
    const list = h('ul', { class: 'storage-list', id: 'unresolved-list' }, groups.map(({ target, hits: where }) =>
      h('li', { class: 'unresolved-row', dataset: { target } },
        h('button', { class: 'unresolved-create', title: `Create the note ${target}`, onclick: () => this.onCreate(target) }, target),
        h('ul', { class: 'unresolved-places' }, where.map((hit) => h('li', {},
          h('button', { class: 'unresolved-open', onclick: () => this.onOpen(hit.rel_path) }, hit.title || hit.rel_path),
          hit.snippet ? h('span', { class: 'hint' }, ` ${hit.snippet}`) : null))))));
    this.host.append(this.head(),
      groups.length ? list : h('p', { class: 'hint', id: 'unresolved-none' }, 'Every link names a page that exists.'));
  }

  head() {
    return h('header', { class: 'settings-head' }, h('h2', {}, 'Unresolved links'),
      h('button', { onclick: () => this.show(this.vaultId) }, 'Refresh'),
      h('button', { onclick: () => this.onClose() }, 'Close'));
  }
}
