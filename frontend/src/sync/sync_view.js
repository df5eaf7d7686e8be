// The sync account pane: what the core's account status calls for (the sign-in and create-account
// forms, the unlock prompt, or the signed-in account with its kit, devices, password, relay and
// endings), drawn again from the core after every change. A kit waiting to be saved is shown at once.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { accountStage, refusalText, statusLines } from './account/account_text.js';
import { signedInSections, unlockSection } from './account/account.js';
import { signedOutSections } from './account/sign_in.js';
import { DevicesSection } from './devices/devices.js';
import { showKitDialog } from './kit/kit_dialog.js';
import { kitResetSection } from './kit/kit_reset.js';

// The pane's actions as the command palette names them, each with the control it runs (`click`) or
// takes the focus to (`focus`: for the ones that ask or need typing first).
export const SYNC_ACTIONS = [
  { id: 'view.sync', title: 'Sync account', keywords: ['sync', 'account', 'relay', 'devices', 'sign', 'login', 'register'] },
  { id: 'sync.signIn', title: 'Sign in to sync', keywords: ['sync', 'sign', 'in', 'login', 'account'], focus: '#sign-in-email' },
  { id: 'sync.createAccount', title: 'Create a sync account', keywords: ['sync', 'create', 'register', 'account', 'new'], focus: '#register-email' },
  { id: 'sync.unlock', title: 'Unlock sync', keywords: ['sync', 'unlock', 'password', 'keys'], focus: '#unlock-password' },
  { id: 'sync.showKit', title: 'Show recovery kit', keywords: ['sync', 'recovery', 'kit', 'words', 'show'], click: '#kit-show' },
  { id: 'sync.replaceKit', title: 'Replace recovery kit', keywords: ['sync', 'recovery', 'kit', 'replace', 'rotate', 'new'], click: '#kit-rotate' },
  { id: 'sync.setUpKit', title: 'Set up a recovery kit', keywords: ['sync', 'recovery', 'kit', 'set', 'up'], click: '#kit-set-up' },
  { id: 'sync.refreshDevices', title: 'Refresh the sync devices', keywords: ['sync', 'devices', 'refresh', 'retire'], click: '#devices-refresh' },
  { id: 'sync.changePassword', title: 'Change the sync password', keywords: ['sync', 'password', 'change'], focus: '#password-old' },
  { id: 'sync.forgotPassword', title: 'Forgot the sync password', keywords: ['sync', 'password', 'forgot', 'reset'], focus: '#reset-email' },
  { id: 'sync.vaultsBack', title: 'Get your vaults back', keywords: ['sync', 'recovery', 'kit', 'reset', 'vaults', 'back'], focus: '#kit-word-1' },
  { id: 'sync.relay', title: 'Change the relay address', keywords: ['sync', 'relay', 'address', 'url', 'move'], focus: '#relay-url' },
  { id: 'sync.signOut', title: 'Sign out of sync', keywords: ['sync', 'sign', 'out', 'logout'], click: '#sign-out' },
  { id: 'sync.startOver', title: 'Start sync over', keywords: ['sync', 'start', 'over', 'forget', 'account'], focus: '#start-over' },
  { id: 'sync.deleteAccount', title: 'Delete the sync account', keywords: ['sync', 'delete', 'account', 'remove'], focus: '#delete-password' },
];

export class SyncView {
  constructor(host, { onClose, onGetVault = null, onRead = () => {} }) {
    this.host = host;
    this.onClose = onClose;
    this.onRead = onRead; // told after each reading of the account, which may have changed
    this.onGetVault = onGetVault;
    this.message = null; // what the last change did, shown once at the top
    this.verifying = null; // {email, deviceName}: a registration waits for its address code
    this.afterReset = false; // a password reset was just completed on this device
    this.kitOpen = false;
    this.kitUnread = false; // the pending kit could not be read: not offered again by itself
    this.turn = 0;
  }

  async show() {
    this.host.hidden = false;
    await this.render();
  }

  hide() {
    this.host.hidden = true;
  }

  // Opens the pane and runs (or reaches) one of its actions.
  async run(id) {
    await this.show();
    const action = SYNC_ACTIONS.find((a) => a.id === id);
    const el = action?.click || action?.focus ? this.host.querySelector(action.click || action.focus) : null;
    if (!el) return;
    el.closest('details')?.setAttribute('open', '');
    if (action.click) el.click();
    else el.focus();
  }

  async render() {
    // Only the last asked-for drawing lands: one begun earlier would draw over it with older state.
    const turn = ++this.turn;
    let info;
    let status;
    try {
      [info, status] = await Promise.all([invoke('sync_account_info'), invoke('sync_account_status')]);
    } catch (err) {
      if (turn !== this.turn) return;
      clear(this.host);
      this.host.append(this.head(), h('p', { id: 'sync-load-error', class: 'setting-error', role: 'alert' }, `The sync account could not be read: ${refusalText(err)}`));
      return;
    }
    if (turn !== this.turn) return;
    this.onRead();
    const stage = accountStage(status);
    if (stage !== 'none') this.verifying = null;
    clear(this.host);
    this.host.dataset.stage = stage;
    const lines = statusLines(status);
    this.host.append(this.head());
    if (this.message) this.host.append(h('p', { id: 'sync-message', class: 'sync-done', role: 'status' }, this.message));
    if (lines.length) this.host.append(h('ul', { id: 'sync-status', class: 'sync-status' }, lines.map((line) => h('li', {}, line))));
    this.message = null;
    if (stage === 'none') {
      this.host.append(...signedOutSections({
        info, verifying: this.verifying,
        onVerifying: (pending) => { this.verifying = pending; return this.render(); },
        onSignedIn: (how) => this.changed(how === 'reset' ? 'The new password is set and this device is signed in.' : null, { afterReset: how === 'reset' }),
      }));
      return;
    }
    if (stage === 'locked') {
      this.host.append(unlockSection({ onUnlocked: (warning) => this.changed(warning) }));
      return;
    }
    const devicesSection = new DevicesSection();
    const back = h('details', { id: 'sync-vaults-back', class: 'settings-group', open: this.afterReset },
      h('summary', {}, 'Get your vaults back after a password reset'),
      kitResetSection({ onMinted: () => this.openKit(true) }));
    this.host.append(...signedInSections({
      info, status,
      onKit: (how) => this.openKit(how === 'pending' || status?.recovery_kit?.state === 'pending'),
      onChanged: (text) => this.changed(text),
    }), devicesSection.el, back);
    if (this.onGetVault) {
      this.host.append(h('p', { class: 'sync-get-vault' },
        h('button', { id: 'sync-get-vault', type: 'button', onclick: () => this.onGetVault() }, 'Get a vault from the relay')));
    }
    this.afterReset = false;
    devicesSection.open();
    if (status?.recovery_kit?.state === 'pending' && !this.kitUnread) this.openKit(true);
  }

  head() {
    return h('header', { class: 'settings-head' }, h('h2', {}, 'Sync account'),
      h('button', { id: 'sync-close', type: 'button', onclick: () => this.onClose() }, 'Close'));
  }

  // The account changed: the pane is read again from the core, with `text` said at its top.
  async changed(text, { afterReset = false } = {}) {
    this.message = text || null;
    this.afterReset = afterReset;
    await this.render();
  }

  // The kit dialog; once it closes the pane is read again (the kit's state has changed).
  async openKit(pending) {
    if (this.kitOpen) return;
    this.kitOpen = true;
    const kept = await showKitDialog({ pending });
    this.kitOpen = false;
    this.kitUnread = pending && !kept;
    if (!this.host.hidden) await this.render();
  }

  // At start: a kit that still waits to be saved is shown before anything else.
  async showPendingKit() {
    const status = await invoke('sync_account_status').catch(() => null);
    if (accountStage(status) === 'signed-in' && status.recovery_kit?.state === 'pending') await this.openKit(true);
  }
}

// The vault list's way to the sync account on a first run.
export function syncEntry(onOpen) {
  return h('section', { id: 'vaults-sync', class: 'vaults-sync' },
    h('p', { class: 'hint' }, 'Synced vaults on another device? Sign in to bring them here.'),
    h('button', { id: 'vaults-open-sync', type: 'button', onclick: () => onOpen() }, 'Sign in or create a sync account'));
}
