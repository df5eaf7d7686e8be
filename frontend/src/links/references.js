// The open note's references: the notes that link to it, the blocks that reference its blocks and
// the blocks that carry its tag, each with the words around the link; a click opens the note.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { shownHits, whereText } from './backlinks.js';

export class ReferencesPanel {
  constructor(host, { onOpen, onError }) {
    this.host = host;
    this.onOpen = onOpen;
    this.onError = onError;
    this.vaultId = null;
    this.relPath = null;
    this.serial = 0;
    this.drawn = null; // the answer the panel shows, as text
  }

  async show(vaultId, relPath) {
    this.vaultId = vaultId;
    this.relPath = relPath;
    const serial = ++this.serial;
    if (!vaultId || !relPath) {
      clear(this.host);
      this.drawn = null;
      return;
    }
    let refs;
    try {
      refs = await invoke('references', { vaultId, relPath });
    } catch (err) {
      if (serial === this.serial) this.onError(err, `The references of ${relPath} could not be read`);
      return;
    }
    if (serial !== this.serial) return;
    // Asked again after every change in the vault, the note's own saves among them: an answer like
    // the one shown leaves the panel's rows (and a row's focus) as they are.
    const text = JSON.stringify(refs);
    if (text === this.drawn) return;
    this.drawn = text;
    this.render(refs);
  }

  refresh() {
    return this.show(this.vaultId, this.relPath);
  }

  section(title, id, all) {
    const hits = shownHits(all);
    const list = h('ul', { class: 'ref-list', id });
    for (const hit of hits) {
      const where = whereText(hit);
      list.append(h('li', {},
        h('button', { class: 'ref-open', title: hit.rel_path, onclick: () => this.onOpen(hit.rel_path) },
          h('span', { class: 'ref-title' }, hit.title),
          where ? h('span', { class: 'search-path' }, where) : null,
          h('span', { class: 'ref-snippet' }, snippetText(hit.snippet)))));
    }
    if (hits.length === 0) list.append(h('li', { class: 'hint' }, 'None.'));
    return h('section', { class: 'panel-section' }, h('h3', {}, `${title} (${hits.length})`), list);
  }

  render(refs) {
    clear(this.host);
    this.host.append(
      this.section('Linked here', 'refs-linked', refs.linked),
      this.section('Block references', 'refs-blocks', refs.block_refs),
      this.section('Tagged with this page', 'refs-tagged', refs.tagged));
  }
}

// A snippet is plain text, or runs of text with the matched words marked.
export function snippetText(snippet) {
  if (Array.isArray(snippet)) return snippet.map((run) => run.text).join('');
  return snippet ?? '';
}
