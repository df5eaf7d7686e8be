// The web clipper's page: whether Firefox is connected to this program (the host manifest and the
// data-root pointer in Firefox's native-messaging folder), a button that writes that connection,
// and when a clip last reached the open vault.
import { invoke } from '../bridge.js';
import { momentText } from '../dates/dates.js';
import { errorText, h } from '../ui/dom.js';

const STATE_TEXT = {
  notSetUp: 'Firefox is not connected to Tovel yet.',
  connected: 'Firefox is connected: pages clipped there arrive in the journal.',
  tovelMoved: 'Tovel has moved since Firefox was connected; connect again so clips reach it.',
  dataFolderMoved: 'Tovel keeps its data in another folder since Firefox was connected; connect again so clips reach it.',
};

export function clipperStateText(state) {
  return STATE_TEXT[state] || `The connection is in an unknown state (${state}).`;
}

// When the last clip reached the vault, as a sentence (`ms` since the epoch, or null).
export function lastClipText(ms, format = momentText) {
  return Number.isFinite(ms) ? `Last clip into this vault: ${format(ms)}.` : 'No clip has reached this vault yet.';
}

export class ClipperSettings {
  // vaultId(): the open vault's id, or null.
  constructor({ vaultId }) {
    this.vaultId = vaultId;
    this.refusal = null;
  }

  async render() {
    const el = h('section', { class: 'settings-group', id: 'settings-clipper', 'aria-label': 'Web clipper' }, h('h3', {}, 'Web clipper'));
    const vault = this.vaultId();
    const [status, last] = await Promise.allSettled([
      invoke('clipper_firefox_status'),
      vault ? invoke('clipper_last_clip', { vaultId: vault }) : Promise.resolve(null),
    ]);
    if (status.status === 'fulfilled') {
      const s = status.value;
      el.append(h('p', { id: 'clipper-state', dataset: { state: s.state } }, clipperStateText(s.state)));
      if (s.manifestPath) el.append(h('p', { class: 'hint', id: 'clipper-manifest' }, `Connection file: ${s.manifestPath}`));
      el.append(h('div', { class: 'keys-tools' },
        h('button', { id: 'clipper-connect', onclick: () => this.connect(el) },
          s.state === 'notSetUp' ? 'Connect Firefox' : 'Connect Firefox again'),
        s.manifestPresent ? h('button', { id: 'clipper-reveal-manifest', onclick: () => this.reveal(el, 'clipperManifest') }, 'Show the connection file') : null,
        h('button', { id: 'clipper-reveal-data', onclick: () => this.reveal(el, 'clipperDataRoot') }, 'Show the folder clips wait in')));
    } else {
      el.append(h('p', { class: 'hint', role: 'alert' }, `The connection could not be checked: ${errorText(status.reason)}`));
    }
    if (this.refusal) el.append(h('p', { class: 'setting-error', id: 'clipper-error', role: 'alert' }, this.refusal));
    if (last.status === 'fulfilled' && last.value) el.append(h('p', { class: 'hint', id: 'clipper-last' }, lastClipText(last.value.receivedMs)));
    else if (last.status === 'rejected') el.append(h('p', { class: 'hint', role: 'alert' }, `The last clip could not be read: ${errorText(last.reason)}`));
    return el;
  }

  // In the file manager, with the file or folder selected.
  async reveal(el, location) {
    this.refusal = null;
    try {
      await invoke('reveal_app_location', { location });
      return;
    } catch (err) {
      this.refusal = errorText(err);
    }
    await this.redraw(el);
  }

  async connect(el) {
    this.refusal = null;
    try {
      await invoke('clipper_connect_firefox');
    } catch (err) {
      this.refusal = errorText(err);
    }
    await this.redraw(el);
  }

  async redraw(el) {
    const fresh = await this.render();
    const drawn = el.isConnected ? el : document.getElementById('settings-clipper');
    drawn?.replaceWith(fresh);
    fresh.querySelector('#clipper-connect')?.focus();
  }
}
