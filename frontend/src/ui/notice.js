// The one place where failures and questions are shown, in the window, in the core's own words.
import { clear, errorText, h } from './dom.js';

export class Notice {
  constructor(el) {
    this.el = el;
  }

  hide() {
    clearTimeout(this.fade);
    clear(this.el);
    this.el.hidden = true;
    this.el.className = 'notice';
  }

  // An error the user can dismiss.
  error(err, context) {
    this.show('error', [context ? `${context}: ` : '', errorText(err)], [{ label: 'Dismiss', run: () => this.hide() }]);
  }

  // Information fades after a few seconds; errors and questions stay until answered.
  info(text, { stay = 6000 } = {}) {
    this.show('info', [text], [{ label: 'Dismiss', run: () => this.hide() }]);
    this.fade = setTimeout(() => this.hide(), stay);
  }

  // A question with buttons: [{label, run, primary}]. Each button hides the notice, then runs.
  ask(text, choices) {
    this.show('question', [text], choices);
  }

  show(kind, parts, choices) {
    clearTimeout(this.fade);
    clear(this.el);
    this.el.className = `notice notice-${kind}`;
    this.el.hidden = false;
    const buttons = choices.map((c) =>
      h('button', { class: c.primary ? 'primary' : '', onclick: () => { this.hide(); c.run(); } }, c.label));
    this.el.append(h('p', { class: 'notice-text', role: kind === 'error' ? 'alert' : 'status' }, ...parts),
      h('div', { class: 'notice-actions' }, buttons));
  }
}
