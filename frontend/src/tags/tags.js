// The tags view: every tag of the vault with how many blocks carry it; choosing one lists those
// blocks with their note and when the note last changed.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { snippetText } from '../links/references.js';
import { momentText } from '../dates/dates.js';

export class TagsView {
  constructor(host, { onOpen, onError, onClose }) {
    this.host = host;
    this.onOpen = onOpen;
    this.onError = onError;
    this.onClose = onClose;
    this.vaultId = null;
  }

  async show(vaultId) {
    this.vaultId = vaultId;
    this.host.hidden = false;
    let tags;
    try {
      tags = await invoke('list_tags', { vaultId });
    } catch (err) {
      this.onError(err, 'The tags could not be listed');
      return;
    }
    clear(this.host);
    const list = h('ul', { class: 'tag-list', id: 'tag-list' });
    for (const tag of tags) {
      list.append(h('li', {}, h('button', { class: 'tag', dataset: { tag: tag.name }, onclick: () => this.showTag(tag.name) },
        `#${tag.name}`, h('span', { class: 'tag-count' }, String(tag.count)))));
    }
    if (tags.length === 0) list.append(h('li', { class: 'hint' }, 'No note carries a tag yet.'));
    this.notes = h('div', { id: 'tag-notes', class: 'tag-notes' });
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Tags'), h('button', { onclick: () => this.onClose() }, 'Close')),
      list, this.notes);
  }

  async showTag(name) {
    let notes;
    try {
      notes = await invoke('tag_notes', { vaultId: this.vaultId, tag: name });
    } catch (err) {
      this.onError(err, `The notes tagged #${name} could not be listed`);
      return;
    }
    clear(this.notes);
    this.notes.append(h('h3', {}, `#${name}`));
    const list = h('ul', { class: 'ref-list' });
    for (const { hit, changed_at_ms: changed } of notes) {
      list.append(h('li', {}, h('button', { class: 'ref-open', onclick: () => this.onOpen(hit.rel_path) },
        h('span', { class: 'ref-title' }, hit.title),
        changed ? h('span', { class: 'search-path' }, momentText(changed)) : null,
        h('span', { class: 'ref-snippet' }, snippetText(hit.snippet)))));
    }
    this.notes.append(list);
  }
}
