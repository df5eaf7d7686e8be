// The journal strip: the vault's journal days, newest first, above the note; shown or hidden as the
// settings keep it. A day opens its page.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { dayText } from '../dates/dates.js';

const SHOWN_DAYS = 14;
// A day's name stands alone on its button: "Today", not "today".
const upperFirst = (text) => text.charAt(0).toLocaleUpperCase() + text.slice(1);

export class JournalStrip {
  constructor(host, { onOpenDay, onError }) {
    this.host = host;
    this.onOpenDay = onOpenDay;
    this.onError = onError;
    this.shown = false;
    this.vaultId = null;
  }

  async load(vaultId) {
    this.vaultId = vaultId;
    try {
      this.shown = Boolean(await invoke('get_journal_strip_shown'));
    } catch (err) {
      this.onError(err, 'Whether the journal strip is shown could not be read');
    }
    return this.refresh();
  }

  async toggle() {
    try {
      await invoke('set_journal_strip_shown', { shown: !this.shown });
      this.shown = !this.shown;
    } catch (err) {
      this.onError(err, 'The journal strip could not be shown or hidden');
    }
    return this.refresh();
  }

  async refresh(current = null) {
    clear(this.host);
    this.host.hidden = !this.shown || !this.vaultId;
    if (this.host.hidden) return;
    let listing;
    try {
      listing = await invoke('list_journal_days', { vaultId: this.vaultId });
    } catch (err) {
      this.onError(err, 'The journal days could not be listed');
      return;
    }
    const days = listing.days.slice(0, SHOWN_DAYS);
    if (days.length === 0) this.host.append(h('span', { class: 'hint' }, 'No journal days yet.'));
    for (const day of days) {
      this.host.append(h('button', {
        class: `journal-day${day === current ? ' current' : ''}`, 'data-date': day, title: day, onclick: () => this.onOpenDay(day),
      }, upperFirst(dayText(day))));
    }
  }
}
