// A pop-up menu of actions at a point of the window: arrows walk its items, Enter or a click runs
// one, Escape or a click elsewhere closes it. One menu is open at a time.
import { h } from '../ui/dom.js';

export class RowMenu {
  constructor() {
    this.el = null;
    this.away = (e) => { if (this.el && !this.el.contains(e.target)) this.close(); };
  }

  // actions: [{id, label}]; run(id) is called after the menu closes.
  open(actions, { x, y, label, run, onClose = () => {} }) {
    this.close();
    const items = actions.map((a) => h('button', {
      role: 'menuitem', class: 'row-menu-item', dataset: { action: a.id },
      onclick: () => { this.close(false); run(a.id); },
    }, a.label));
    const el = h('div', { class: 'row-menu', role: 'menu', 'aria-label': `Actions for ${label}` }, ...items);
    el.addEventListener('keydown', (e) => {
      const at = items.indexOf(document.activeElement);
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const step = e.key === 'ArrowDown' ? 1 : -1;
        items[(at + step + items.length) % items.length].focus();
      } else if (e.key === 'Escape' || e.key === 'Tab') {
        e.preventDefault();
        e.stopPropagation();
        this.close();
      }
    });
    this.onClose = onClose;
    this.el = el;
    document.body.append(el);
    // Kept inside the window when opened near its right or bottom edge.
    const box = el.getBoundingClientRect();
    el.style.left = `${Math.max(0, Math.min(x, window.innerWidth - box.width))}px`;
    el.style.top = `${Math.max(0, Math.min(y, window.innerHeight - box.height))}px`;
    document.addEventListener('mousedown', this.away, true);
    items[0]?.focus();
  }

  // Closing hands the focus back to the row, unless an action is about to take it.
  close(refocus = true) {
    if (!this.el) return;
    document.removeEventListener('mousedown', this.away, true);
    this.el.remove();
    this.el = null;
    if (refocus) this.onClose?.();
  }
}
