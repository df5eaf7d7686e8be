// "Save diagnostics log…": the recent log written by the core into one file the person names, to
// read and then send with a bug report. The written path is shown once the core answers.
import { invoke } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';
import { localDate } from '../journal/today.js';

export class DiagnosticsExport {
  // folder(): a folder to propose the file in (the open vault's parent), or null.
  constructor({ folder }) {
    this.folder = folder || (() => null);
    this.written = null;
    this.refusal = null;
  }

  proposed() {
    const folder = this.folder();
    return folder ? `${folder.replace(/\/+$/, '')}/tovel-diagnostics-${localDate()}.log` : '';
  }

  render() {
    const dest = h('input', {
      type: 'text', id: 'diagnostics-dest', class: 'export-dest', 'aria-label': 'Save the diagnostics log to',
      placeholder: '/home/me/tovel-diagnostics.log', value: this.lastDest ?? this.proposed(),
      onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); this.save(section); } },
    });
    const section = h('section', { class: 'settings-group', id: 'settings-diagnostics', 'aria-label': 'Diagnostics' },
      h('h3', {}, 'Diagnostics'),
      h('p', { class: 'hint' }, 'The recent log of this device, to send with a bug report. It names notes and folders; read it before you send it.'),
      h('label', { class: 'setting' }, h('span', {}, 'Save to'), dest),
      h('button', { id: 'diagnostics-save', onclick: () => this.save(section) }, 'Save diagnostics log…'));
    if (this.written) section.append(h('p', { id: 'diagnostics-written' }, 'Saved to ', h('code', { class: 'export-path' }, this.written)));
    if (this.refusal) section.append(h('p', { class: 'setting-error', id: 'diagnostics-error', role: 'alert' }, this.refusal));
    return section;
  }

  async save(section) {
    const dest = section.querySelector('#diagnostics-dest').value.trim();
    this.lastDest = dest;
    this.written = null;
    this.refusal = null;
    if (!dest.startsWith('/') && !dest.startsWith('file:')) {
      this.refusal = 'Give the whole path of the file to write, starting with /.';
    } else {
      try {
        await invoke('export_diagnostics_log', { dest });
        this.written = dest;
      } catch (err) {
        this.refusal = errorText(err);
      }
    }
    const fresh = this.render();
    (section.isConnected ? section : document.getElementById('settings-diagnostics'))?.replaceWith(fresh);
  }
}
