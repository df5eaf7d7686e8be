// The formatting bar under the note's header: the commands a writer reaches for most, as buttons
// titled as the key map titles them. ←/→ walk its buttons, Escape goes back to the text.
import { h } from '../../ui/dom.js';

export const BAR_COMMANDS = [
  ['inline.bold', 'B'], ['inline.italic', 'I'], ['inline.code', '</>'], ['inline.link', 'Link'],
  ['heading.1', 'H1'], ['heading.2', 'H2'], ['bar.newListItem', '• List'], ['bar.newTaskItem', '☐ Task'],
  ['task.cycle', 'Cycle'], ['block.outdent', '⇤'], ['block.indent', '⇥'], ['block.moveUp', '↑'], ['block.moveDown', '↓'],
  ['insert.table', 'Table'], ['insert.divider', '—'], ['slash.open', '/'],
];

export class FormatBar {
  constructor(host, { title, run, back }) {
    this.host = host;
    this.buttons = BAR_COMMANDS.map(([id, label]) => h('button', {
      type: 'button', class: 'format-button', dataset: { command: id }, title: title(id), tabindex: '-1',
      // The editor keeps its selection: the press does not take the focus.
      onmousedown: (e) => e.preventDefault(),
      onclick: () => run(id),
    }, label));
    if (this.buttons[0]) this.buttons[0].tabIndex = 0;
    host.append(...this.buttons);
    host.addEventListener('keydown', (e) => {
      const at = this.buttons.indexOf(document.activeElement);
      if (e.key === 'Escape') { e.preventDefault(); back(); return; }
      if (at < 0 || (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft')) return;
      e.preventDefault();
      const next = this.buttons[(at + (e.key === 'ArrowRight' ? 1 : this.buttons.length - 1)) % this.buttons.length];
      next.focus();
    });
  }

  // Shown when the settings ask for it, and only while a note is open.
  set shown(value) {
    this.wanted = value;
    this.host.hidden = !(value && this.open);
  }

  get shown() {
    return Boolean(this.wanted);
  }

  set noteOpen(value) {
    this.open = value;
    this.host.hidden = !(this.wanted && value);
  }

  // Retitles the buttons once the key map's titles are known.
  retitle(title) {
    for (const b of this.buttons) b.title = title(b.dataset.command);
  }

  focus() {
    if (this.host.hidden) return;
    this.buttons[0]?.focus();
  }
}
