// The update status under the update settings: what is new since the last version used (until it
// is dismissed), a newer release with the next step of its install, and a check that keeps failing.
import { invoke } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';
import { updateView } from '../updates/update_text.js';

export class UpdateStatus {
  // onRan(): a step was taken here (the status bar reads the status again).
  constructor({ onRan } = {}) {
    this.refusal = null;
    this.onRan = onRan || (() => {});
  }

  async render() {
    const el = h('section', { class: 'settings-group', id: 'settings-update-status', 'aria-label': 'Update status' });
    let status;
    try {
      status = await invoke('get_update_status');
    } catch (err) {
      el.append(h('p', { class: 'hint', role: 'alert' }, `The update status could not be read: ${errorText(err)}`));
      return el;
    }
    const view = updateView(status);
    if (view.whatsNew) {
      el.append(h('p', { id: 'update-whats-new' }, view.whatsNew, ' ',
        h('button', { id: 'update-whats-new-dismiss', onclick: () => this.run(el, 'dismiss_whats_new') }, 'Dismiss')));
    }
    if (view.update) {
      el.append(h('p', { id: 'update-offer' }, view.update, ' ',
        view.action ? h('button', { id: 'update-step', onclick: () => this.run(el, view.action) }, view.actionLabel) : null,
        view.link ? h('a', { id: 'update-link', href: view.link, target: '_blank', rel: 'noopener' }, 'Open the download page') : null));
      if (view.phase === 'downloading') {
        el.append(h('progress', { id: 'update-progress', max: '100', value: view.percent ?? undefined, 'aria-label': 'Download' }));
      }
    }
    if (view.suspect) el.append(h('p', { class: 'setting-error', id: 'update-suspect', role: 'alert' }, view.suspect));
    if (view.stale) el.append(h('p', { class: 'hint', id: 'update-stale' }, view.stale));
    if (this.refusal) el.append(h('p', { class: 'setting-error', id: 'update-error', role: 'alert' }, this.refusal));
    if (!el.firstChild) el.hidden = true;
    return el;
  }

  // Drawn again in place when the status moved (after `updates://changed`), while it is shown.
  async redraw() {
    const drawn = document.getElementById('settings-update-status');
    if (!drawn || !drawn.isConnected) return;
    const fresh = await this.render();
    document.getElementById('settings-update-status')?.replaceWith(fresh);
  }

  async run(el, command) {
    this.refusal = null;
    try {
      await invoke(command);
    } catch (err) {
      this.refusal = errorText(err);
    }
    this.onRan();
    const fresh = await this.render();
    const drawn = el.isConnected ? el : document.getElementById('settings-update-status');
    drawn?.replaceWith(fresh);
  }
}
