// The journal's section: the template new journal pages start from, made when it is missing and
// opened in the editor.
import { invoke } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';

export class JournalTemplate {
  // vaultId(): the open vault, or null; onOpenNote(relPath): show the template in the editor.
  constructor({ vaultId, onOpenNote }) {
    this.vaultId = vaultId;
    this.onOpenNote = onOpenNote;
  }

  render() {
    const el = h('section', { class: 'settings-group', id: 'settings-journal', 'aria-label': 'Journal' }, h('h3', {}, 'Journal'));
    if (!this.vaultId()) {
      el.append(h('p', { class: 'hint' }, 'Open a vault to edit the template of its journal pages.'));
      return el;
    }
    const out = h('p', { class: 'setting-error', id: 'journal-template-error', role: 'alert', hidden: true });
    el.append(h('button', {
      id: 'journal-template-edit',
      onclick: async () => {
        try {
          const note = await invoke('create_journal_template', { vaultId: this.vaultId() });
          await this.onOpenNote(note.rel_path);
        } catch (err) {
          out.textContent = errorText(err);
          out.hidden = false;
        }
      },
    }, 'Edit the template new journal pages start from'), out);
    return el;
  }
}
