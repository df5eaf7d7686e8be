// The settings view: the look of the window and the editor, and the key bindings. Every change is
// written by the core into config.toml; the view reads the settings back after each write, so what it
// shows is what the file holds.
import { invoke } from '../bridge.js';
import { chordFromEvent } from '../keys/chords.js';
import { clear, errorText, h } from '../ui/dom.js';
import { applyAppearance } from './appearance.js';
import { VoiceSettings } from '../voice/voice_settings.js';
import { ConfigPages } from './config_pages.js';
import { ClipperSettings } from './clipper.js';
import { AboutSettings } from './about.js';
import { UpdateStatus } from './updates.js';
import { DiagnosticsExport } from '../diagnostics/diagnostics.js';
import { JournalTemplate } from './journal_template.js';
import { issueText, keyProblems, keyRows } from './key_rows.js';

export async function readAppearance() {
  const [colorScheme, editorFont, editorFontSize, lineSpacing, readable] = await Promise.all([
    invoke('get_appearance'),
    invoke('get_editor_font'),
    invoke('get_editor_font_size'),
    invoke('get_editor_line_spacing'),
    invoke('get_readable_line_width'),
  ]);
  return { colorScheme, editorFont, editorFontSize, lineSpacing, readableWidth: readable.enabled };
}

const CHOICES = {
  colorScheme: [['auto', 'Follow the system'], ['light', 'Light'], ['dark', 'Dark']],
  editorFont: [['sans', 'Sans serif'], ['serif', 'Serif'], ['mono', 'Monospace']],
  lineSpacing: [['compact', 'Compact'], ['default', 'Default'], ['relaxed', 'Relaxed'], ['loose', 'Loose']],
};

export class SettingsView {
  // runnable(): the ids of the commands this window runs; only those are listed.
  // onConfigChanged(sectionId): a configuration section was written.
  constructor(host, { notice, onKeysChanged, runnable, onConfigChanged, vaultId, onOpenNote, onOpenSync, diagnosticsFolder, onUpdateStep }) {
    this.host = host;
    this.runnable = runnable || null;
    this.notice = notice;
    this.onKeysChanged = onKeysChanged || (() => {});
    this.onOpenSync = onOpenSync || (() => {});
    this.look = null;
    this.keys = null;
    this.recording = null; // the command whose new chord is being pressed
    this.keyFilter = '';
    this.keyRefusal = null; // {command, text}: the core's last refusal of a key
    this.voice = new VoiceSettings({ notice });
    this.pages = new ConfigPages({ onChanged: onConfigChanged });
    this.clipper = new ClipperSettings({ vaultId: vaultId || (() => null) });
    this.about = new AboutSettings();
    this.updates = new UpdateStatus({ onRan: onUpdateStep });
    this.diagnostics = new DiagnosticsExport({ folder: diagnosticsFolder });
    this.journal = new JournalTemplate({ vaultId: vaultId || (() => null), onOpenNote: onOpenNote || (() => {}) });
  }

  // Reads the settings and applies the look; the view itself is drawn only when shown.
  // A field being typed in is not drawn over: the settings file changing (often by this page's own
  // write, reported a moment later) must not take the typing away; the page is drawn at its next write.
  async refresh() {
    this.look = await readAppearance();
    applyAppearance(this.look);
    if (!this.host.hidden && !this.typing()) await this.render();
  }

  typing() {
    const el = document.activeElement;
    return Boolean(el && this.host.contains(el) && el.matches('input:not([type=checkbox]), textarea'));
  }

  async show() {
    this.host.hidden = false;
    await this.refresh();
  }

  hide() {
    this.host.hidden = true;
    this.stopRecording();
  }

  // An appearance write the core refuses keeps the value the file holds; the refusal stays beside the
  // section in the core's words until the next write.
  async write(command, args) {
    this.lookError = null;
    try {
      await invoke(command, args);
    } catch (err) {
      this.lookError = errorText(err);
    }
    await this.refresh().catch((err) => this.notice.error(err, 'The settings could not be read'));
  }

  choice(id, label, key, command, argName) {
    const select = h('select', { id, 'aria-label': label, onchange: (e) => this.write(command, { [argName]: e.target.value }) },
      CHOICES[key].map(([value, text]) => h('option', { value, selected: this.look[key] === value }, text)));
    return h('label', { class: 'setting' }, h('span', {}, label), select);
  }

  async render() {
    const focusedBefore = document.activeElement;
    try {
      this.keys = await invoke('get_keybindings');
    } catch (err) {
      this.keys = null;
      this.keysError = err;
    }
    const voice = await this.voice.render();
    const [pages, updates, clipper, about] = await Promise.all([
      this.pages.render(), this.updates.render(), this.clipper.render(), this.about.render()]);
    const kept = this.focusKept(focusedBefore);
    clear(this.host);
    const look = this.look;
    const size = h('input', {
      id: 'setting-font-size', type: 'number', min: 12, max: 24, value: look.editorFontSize, 'aria-label': 'Editor font size',
      onchange: (e) => {
        const value = Number.parseInt(e.target.value, 10);
        // An emptied field (on its way to a new number) writes nothing.
        if (Number.isFinite(value)) this.write('set_editor_font_size', { editorFontSize: value });
      },
    });
    const readable = h('input', {
      id: 'setting-readable-width', type: 'checkbox', checked: look.readableWidth,
      onchange: (e) => this.write('set_readable_line_width', { enabled: e.target.checked }),
    });
    this.host.append(
      h('header', { class: 'settings-head' }, h('h2', {}, 'Settings'),
        h('button', { id: 'settings-close', onclick: () => this.hide() }, 'Close')),
      h('section', { class: 'settings-group', 'aria-label': 'Appearance' }, h('h3', {}, 'Appearance'),
        this.choice('setting-theme', 'Theme', 'colorScheme', 'set_appearance', 'colorScheme'),
        this.choice('setting-font', 'Editor font', 'editorFont', 'set_editor_font', 'editorFont'),
        h('label', { class: 'setting' }, h('span', {}, 'Editor font size'), size),
        this.choice('setting-line-spacing', 'Line spacing', 'lineSpacing', 'set_editor_line_spacing', 'editorLineSpacing'),
        h('label', { class: 'setting' }, h('span', {}, 'Readable line width'), readable),
        this.lookError ? h('p', { class: 'setting-error', id: 'settings-appearance-error', role: 'alert' }, this.lookError) : null),
      h('section', { class: 'settings-group', id: 'settings-sync', 'aria-label': 'Sync' }, h('h3', {}, 'Sync'),
        h('button', { id: 'settings-open-sync', onclick: () => this.onOpenSync() }, 'Sync account, recovery kit and devices…')),
      ...pages,
      updates,
      this.journal.render(),
      this.renderKeys(),
      voice,
      clipper,
      this.diagnostics.render(),
      about);
    kept();
  }

  // Two refreshes can overlap (a settings-changed event arriving while the page is being shown and a
  // field focused), so a field that took the focus while the reads were answered keeps it, and any
  // text typed into it, through the redraw.
  focusKept(focusedBefore) {
    const el = document.activeElement;
    if (el === focusedBefore || !el?.id || !this.host.contains(el)) return () => {};
    const text = el.matches('input:not([type=checkbox]), textarea')
      ? { value: el.value, start: el.selectionStart, end: el.selectionEnd } : null;
    return () => {
      const again = this.host.querySelector(`#${CSS.escape(el.id)}`);
      if (!again) return;
      if (text && again.value !== text.value) again.value = text.value;
      again.focus({ preventScroll: true });
      if (text && text.start !== null) {
        try { again.setSelectionRange(text.start, text.end); } catch { /* number fields keep no selection */ }
      }
    };
  }

  renderKeys() {
    const section = h('section', { class: 'settings-group', id: 'keybindings', 'aria-label': 'Key bindings' },
      h('h3', {}, 'Key bindings'));
    if (!this.keys) {
      section.append(h('p', { class: 'hint', role: 'alert' }, `The key bindings could not be read: ${errorText(this.keysError)}`));
      return section;
    }
    for (const problem of keyProblems(this.keys)) section.append(h('p', { class: 'hint key-conflict', role: 'status' }, problem));
    // An entry the core could not use stays in config.toml until it is taken out here (or by hand).
    for (const issue of this.keys.issues || []) {
      section.append(h('p', { class: 'hint key-issue', dataset: { key: issue.key } }, issueText(issue), ' ',
        h('button', {
          class: 'key-issue-remove', 'aria-label': `Remove the entry ${issue.key} from config.toml`,
          onclick: () => this.writeKeys('remove_keybinding_entry', { key: issue.key }),
        }, 'Remove the entry')));
    }
    const filter = h('input', {
      id: 'keys-filter', type: 'search', placeholder: 'Filter by name or keys', 'aria-label': 'Filter the key bindings',
      value: this.keyFilter, autocomplete: 'off',
      oninput: (e) => {
        this.keyFilter = e.target.value;
        this.keyTables.replaceChildren(...this.keyGroups());
      },
    });
    this.keyTables = h('div', { class: 'key-tables' }, this.keyGroups());
    section.append(h('div', { class: 'keys-tools' }, filter,
      h('button', { id: 'keys-reset', onclick: () => this.writeKeys('reset_keybindings', {}) }, 'Reset all to defaults')),
    this.keyTables);
    return section;
  }

  // The tables of the commands this window runs that the filter's words fit.
  keyGroups() {
    const groups = keyRows(this.keys, this.runnable ? this.runnable() : null, this.keyFilter);
    if (groups.length === 0) return [h('p', { class: 'hint', id: 'keys-none' }, 'No command fits these words.')];
    return groups.flatMap((group) => {
      const rows = group.commands.map((command) => {
        const recording = this.recording === command.command;
        const shown = command.shownChords.map((c) => h('kbd', {}, c.label));
        const refusal = this.keyRefusal?.command === command.command ? this.keyRefusal.text : null;
        return h('tr', { dataset: { command: command.command }, class: command.conflicted ? 'conflicted' : null },
          h('td', {}, command.title, command.customized ? h('span', { class: 'hint' }, ' (changed)') : null,
            refusal ? h('div', { class: 'setting-error key-error', role: 'alert' }, refusal) : null),
          h('td', { class: 'chords' }, recording ? h('em', {}, 'Press the new keys…') : (shown.length ? shown : h('span', { class: 'hint' }, '—'))),
          h('td', {}, h('button', {
            class: 'key-change', 'aria-label': `Change the keys of ${command.title}`,
            onclick: () => this.startRecording(command.command),
          }, 'Change'), command.chords.length ? h('button', {
            class: 'key-clear', 'aria-label': `Remove the keys of ${command.title}`,
            onclick: () => this.writeKeys('set_keybinding', { command: command.command, chords: [] }),
          }, 'Remove') : null));
      });
      return [h('h4', {}, group.title), h('table', { class: 'keys' }, h('tbody', {}, rows))];
    });
  }

  startRecording(command) {
    this.stopRecording();
    this.recording = command;
    this.recorder = (e) => {
      const chord = chordFromEvent(e);
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape' && !e.ctrlKey && !e.altKey) {
        this.stopRecording();
        this.render();
        return;
      }
      if (!chord) return; // a modifier alone: wait for the key
      this.stopRecording();
      this.writeKeys('set_keybinding', { command, chords: [chord] });
    };
    window.addEventListener('keydown', this.recorder, true);
    this.render();
  }

  stopRecording() {
    if (this.recorder) window.removeEventListener('keydown', this.recorder, true);
    this.recorder = null;
    this.recording = null;
  }

  // A refusal stays on the command's row in the core's words until the next write.
  async writeKeys(command, args) {
    this.keyRefusal = null;
    try {
      await invoke(command, args);
    } catch (err) {
      if (args.command) this.keyRefusal = { command: args.command, text: errorText(err) };
      else this.notice.error(err, 'The key binding could not be saved');
    }
    await this.onKeysChanged();
    await this.render().catch((err) => this.notice.error(err, 'The settings could not be read'));
  }
}
