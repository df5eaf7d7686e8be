// The sync indicator in the status bar and the red banner of a fork alarm, read again from the core
// whenever sync says something may have changed. Reads never overlap: one asked for while another
// runs is made once that one is done.
import { invoke } from '../../bridge.js';
import { h, setText } from '../../ui/dom.js';
import { markedPaths } from '../decisions/decision_rows.js';
import { syncIndicator } from './indicator.js';

const SLOW_READ_MS = 4000;

export class SyncIndicatorBar {
  // `onAction(action)` runs what a click on the indicator asks; `onRead(status, account, view)` is
  // told each fresh reading (the tree marks, an open sync view).
  constructor(bar, banner, { vaultId, onAction, onRead }) {
    this.vaultId = vaultId;
    this.onAction = onAction;
    this.onRead = onRead;
    this.button = h('button', { id: 'sync-indicator', type: 'button', class: 'sync-indicator', hidden: true, onclick: () => this.onAction(this.view?.action, this.view) });
    bar.append(' ', this.button);
    this.banner = banner;
    this.bannerText = h('span', { id: 'sync-banner-text' });
    banner.replaceChildren(this.bannerText, ' ',
      h('button', { id: 'sync-banner-open', type: 'button', onclick: () => this.onAction('repairs', this.view) }, 'What to do'));
    this.running = null;
    this.again = false;
    this.turn = 0;
    this.view = null;
    this.status = null;
    this.account = null;
  }

  refresh() {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        // A reading the core is slow to answer (a round holding its store) does not hold the ones
        // asked for after it: past a few seconds the next one starts, and only the newest is drawn.
        await Promise.race([this.read(++this.turn), new Promise((resolve) => setTimeout(resolve, SLOW_READ_MS))]);
      } while (this.again);
      this.running = null;
    })();
    return this.running;
  }

  async read(turn) {
    const vaultId = this.vaultId();
    const [account, status] = await Promise.all([
      invoke('sync_account_status').catch(() => null),
      vaultId ? invoke('sync_status', { vaultId }).catch(() => null) : Promise.resolve(null),
    ]);
    if (turn !== this.turn) return;
    // A vault switched while reading: its reading is the next one's.
    if (vaultId !== this.vaultId()) {
      this.again = true;
      return;
    }
    this.account = account;
    this.status = status;
    const view = vaultId && (status || account) ? syncIndicator(status, account) : null;
    this.view = view;
    // Without an account there is nothing to tell about sync.
    const quiet = !view || (account?.session === 'no-account' && (!status || status.state === 'no-account'));
    this.button.hidden = quiet;
    if (view) {
      setText(this.button, view.text);
      this.button.dataset.state = view.state;
      this.button.dataset.tone = view.tone;
      this.button.title = view.detail || view.text;
    }
    const alarm = view?.banner || null;
    this.banner.hidden = !alarm;
    this.bannerText.textContent = alarm || '';
    this.onRead(status, account, view, markedPaths(status));
  }
}
