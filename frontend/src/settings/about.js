// The "About" section: which build this is, and the diagnostics log written to a file the person
// names (to send along with a report of a fault).
import { invoke } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';

export class AboutSettings {
  constructor() {
    this.outcome = null; // {ok, text}: what the last export did
  }

  async render() {
    const el = h('section', { class: 'settings-group', id: 'settings-about', 'aria-label': 'About' }, h('h3', {}, 'About'));
    try {
      const b = await invoke('get_build_identity');
      el.append(h('p', { id: 'about-build' }, `Tovel ${b.version} for ${b.os} (${b.arch})`));
    } catch (err) {
      el.append(h('p', { class: 'hint', role: 'alert' }, `The build could not be named: ${errorText(err)}`));
    }
    const dest = h('input', { id: 'about-log-dest', type: 'text', placeholder: '/home/me/tovel-log.txt', 'aria-label': 'Full path of the log copy' });
    const save = () => this.exportLog(el, dest.value.trim());
    dest.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); save(); } });
    el.append(h('label', { class: 'setting' }, h('span', {}, 'Save the diagnostics log as'), dest),
      h('button', { id: 'about-log-save', onclick: save }, 'Save the log'));
    if (this.outcome) {
      el.append(h('p', { id: 'about-log-outcome', class: this.outcome.ok ? 'hint' : 'setting-error', role: 'status' }, this.outcome.text));
    }
    return el;
  }

  async exportLog(el, dest) {
    if (!dest.startsWith('/')) {
      this.outcome = { ok: false, text: 'Enter the full path of the copy, starting with /.' };
    } else {
      try {
        await invoke('export_diagnostics_log', { dest });
        this.outcome = { ok: true, text: `The log was saved as ${dest}.` };
      } catch (err) {
        this.outcome = { ok: false, text: errorText(err) };
      }
    }
    const fresh = await this.render();
    const drawn = el.isConnected ? el : document.getElementById('settings-about');
    drawn?.replaceWith(fresh);
    fresh.querySelector('#about-log-dest')?.focus();
  }
}
