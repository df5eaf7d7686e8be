// An offered release in the status bar with its next step, and what is new shown once after an
// update. Both are read from `get_update_status`, again after every `updates://changed`.
import { invoke, listen } from '../bridge.js';
import { h } from '../ui/dom.js';
import { barView, updateView } from './update_text.js';

export class UpdateOffer {
  // bar: the status bar's element; onChanged(): the status moved (Settings → Updates draws again);
  // notice: the window's notices.
  constructor(bar, { notice, onChanged }) {
    this.bar = bar;
    this.notice = notice;
    this.onChanged = onChanged || (() => {});
    this.status = null;
    this.whatsNewShown = false;
    this.serial = 0;
    listen('updates://changed', () => this.refresh());
  }

  async refresh() {
    const serial = ++this.serial;
    let status;
    try {
      status = await invoke('get_update_status');
    } catch {
      return; // the status bar stays as it was; Settings → Updates words the failure
    }
    if (serial !== this.serial) return;
    this.status = status;
    this.drawBar();
    this.showWhatsNew();
    this.onChanged();
  }

  drawBar() {
    const view = barView(this.status);
    this.bar.replaceChildren();
    this.bar.hidden = !view;
    if (!view) return;
    this.bar.classList.toggle('update-bar-alert', view.alert);
    this.bar.append(h('span', { id: 'update-bar-text' }, view.text));
    if (view.action) {
      this.bar.append(' ', h('button', { id: 'update-bar-step', class: 'update-bar-step', onclick: () => this.step(view.action) }, view.label));
    }
  }

  // The next step of the offered release (Download, Install, Restart or Try again); false when none.
  async step(action = updateView(this.status).action) {
    if (!action) return false;
    try {
      await invoke(action);
    } catch (err) {
      this.notice.error(err, 'The update could not go on');
    }
    await this.refresh();
    return true;
  }

  // Once a window: the notes of the release now running, until they are closed.
  showWhatsNew() {
    const whats = this.status?.whats_new;
    const open = document.getElementById('whats-new');
    if (!whats) {
      open?.remove();
      return;
    }
    if (this.whatsNewShown) return;
    this.whatsNewShown = true;
    const close = async () => {
      document.getElementById('whats-new')?.remove();
      try {
        await invoke('dismiss_whats_new');
      } catch (err) {
        this.notice.error(err, 'What is new could not be put away');
      }
    };
    const notes = this.status.notes;
    document.body.append(h('aside', { id: 'whats-new', class: 'whats-new', role: 'dialog', 'aria-label': `What is new in Tovel ${whats.version}` },
      h('h2', {}, `What is new in Tovel ${whats.version}`),
      h('p', { id: 'whats-new-summary' }, whats.summary),
      notes?.all_notes_url ? h('p', {}, h('a', { href: notes.all_notes_url, target: '_blank', rel: 'noopener' }, 'All release notes')) : null,
      h('button', { id: 'whats-new-close', class: 'primary', onclick: close }, 'Close')));
  }

  // The palette's "What is new": shown again until closed.
  reopenWhatsNew() {
    this.whatsNewShown = false;
    if (this.status?.whats_new) this.showWhatsNew();
    else this.notice.info('Nothing new to show since the last update.');
  }
}
