// The activity feed: what the core is doing in the background (exports, transcriptions, model
// downloads, captures, pastes) and how recent work ended, failures in the core's words, with Stop
// where the window can stop it. Opening it marks the failures seen.
import { invoke, listen } from '../bridge.js';
import { clear, errorText, h } from '../ui/dom.js';
import { cancelCall, feedItems, itemLine } from './lines.js';

export class ActivityView {
  constructor(host, { onClose, onError }) {
    this.host = host;
    this.onClose = onClose;
    this.onError = onError;
    this.reading = null;
    listen('activity://changed', () => { if (!this.host.hidden) this.refresh(); });
  }

  async show() {
    this.host.hidden = false;
    await this.refresh();
  }

  async refresh() {
    // One read at a time; a change during it reads again after it.
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    this.reading = this.read();
    try {
      await this.reading;
    } finally {
      this.reading = null;
    }
    if (this.again) {
      this.again = false;
      await this.refresh();
    }
  }

  async read() {
    let snapshot;
    try {
      snapshot = await invoke('activity_snapshot');
    } catch (err) {
      this.onError(err, 'The activity could not be read');
      return;
    }
    this.render(feedItems(snapshot));
    const newest = Math.max(0, ...[...(snapshot.log || []), ...(snapshot.live || [])].map((i) => i.seq));
    if (snapshot.unseenErrors > 0 && newest > 0) {
      invoke('activity_mark_seen', { seenThrough: newest }).catch(() => {});
    }
  }

  render(items) {
    clear(this.host);
    const list = h('ul', { class: 'activity-list', id: 'activity-list' });
    for (const item of items) {
      const { title, state, failed } = itemLine(item);
      const stop = cancelCall(item);
      list.append(h('li', { class: `activity-row${failed ? ' activity-failed' : ''}`, dataset: { seq: String(item.seq) } },
        h('span', { class: 'activity-title' }, title),
        item.detail ? h('span', { class: 'search-path' }, item.detail) : null,
        h('span', { class: 'activity-state', role: failed ? 'alert' : null }, state),
        stop ? h('button', { class: 'activity-stop', onclick: (e) => this.stop(e.target, stop) }, 'Stop') : null));
    }
    if (items.length === 0) list.append(h('li', { class: 'hint' }, 'Nothing is running, and nothing has ended lately.'));
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Activity'), h('button', { onclick: () => this.onClose() }, 'Close')),
      list);
  }

  async stop(button, [command, args]) {
    button.disabled = true;
    try {
      await invoke(command, args);
    } catch (err) {
      button.replaceWith(h('span', { class: 'activity-state', role: 'alert' }, errorText(err)));
    }
  }
}
