// The settings view: the look of the window and the editor, and the key bindings. Every change is
// written by the core into config.toml; the view reads the settings back after each write, so what it
// shows is what the file holds.
import { invoke } from '../bridge.js';
import { chordFromEvent } from '../keys/chords.js';
import { clear, errorText, h } from '../ui/dom.js';
import { applyAppearance } from './appearance.js';
import { VoiceSettings } from '../voice/voice_settings.js';
import { ConfigPages } from './config_pages.js';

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
  // runnable(): the ids of the commands this window runs; the others are listed as not available.
  // onConfigChanged(sectionId): a configuration section was written.
  constructor(host, { notice, onKeysChanged, runnable, onConfigChanged }) {
    this.host = host;
    this.runnable = runnable || null;
    this.notice = notice;
    this.onKeysChanged = onKeysChanged || (() => {});
    this.look = null;
    this.keys = null;
    this.recording = null; // the command whose new chord is being pressed
    this.voice = new VoiceSettings({ notice });
    this.pages = new ConfigPages({ onChanged: onConfigChanged });
  }

  // Reads the settings and applies the look; the view itself is drawn only when shown.
  async refresh() {
    this.look = await readAppearance();
    applyAppearance(this.look);
    if (!this.host.hidden) await this.render();
  }

  async show() {
    this.host.hidden = false;
    await this.refresh();
  }

  hide() {
    this.host.hidden = true;
    this.stopRecording();
  }

  async write(command, args) {
    try {
      await invoke(command, args);
    } catch (err) {
      this.notice.error(err, 'The setting could not be saved');
    }
    await this.refresh().catch((err) => this.notice.error(err, 'The settings could not be read'));
  }

  choice(id, label, key, command, argName) {
    const select = h('select', { id, 'aria-label': label, onchange: (e) => this.write(command, { [argName]: e.target.value }) },
      CHOICES[key].map(([value, text]) => h('option', { value, selected: this.look[key] === value }, text)));
    return h('label', { class: 'setting' }, h('span', {}, label), select);
  }

  async render() {
    try {
      this.keys = await invoke('get_keybindings');
    } catch (err) {
      this.keys = null;
      this.keysError = err;
    }
    const voice = await this.voice.render();
    const pages = await this.pages.render();
    clear(this.host);
    const look = this.look;
    const size = h('input', {
      id: 'setting-font-size', type: 'number', min: 12, max: 24, value: look.editorFontSize, 'aria-label': 'Editor font size',
      onchange: (e) => {
        const value = Number.parseInt(e.target.value, 10);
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
        h('label', { class: 'setting' }, h('span', {}, 'Readable line width'), readable)),
      ...pages,
      this.renderKeys(),
      voice);
  }

  renderKeys() {
    const section = h('section', { class: 'settings-group', id: 'keybindings', 'aria-label': 'Key bindings' },
      h('h3', {}, 'Key bindings'));
    if (!this.keys) {
      section.append(h('p', { class: 'hint', role: 'alert' }, `The key bindings could not be read: ${errorText(this.keysError)}`));
      return section;
    }
    if (this.keys.needsAttention) {
      const problems = this.keys.conflicts.map((c) => `${c.chord} is claimed by ${c.claimants.map((x) => x.title).join(' and ')}`);
      if (this.keys.issues.length) problems.push(`${this.keys.issues.length} entr${this.keys.issues.length === 1 ? 'y' : 'ies'} in config.toml could not be used`);
      section.append(h('p', { class: 'hint', role: 'status' }, problems.join('; ')));
    }
    section.append(h('button', { id: 'keys-reset', onclick: () => this.writeKeys('reset_keybindings', {}) }, 'Reset all to defaults'));
    for (const group of this.keys.groups) {
      const rows = group.commands.map((command) => {
        const recording = this.recording === command.command;
        const shown = command.shownChords.map((c) => h('kbd', {}, c.label));
        const absent = this.runnable && !this.runnable().has(command.command);
        const classes = [command.conflicted ? 'conflicted' : '', absent ? 'not-runnable' : ''].filter(Boolean).join(' ');
        return h('tr', { dataset: { command: command.command }, class: classes || null },
          h('td', {}, command.title, command.customized ? h('span', { class: 'hint' }, ' (changed)') : null,
            absent ? h('span', { class: 'hint' }, ' (not available in this window)') : null),
          h('td', { class: 'chords' }, recording ? h('em', {}, 'Press the new keys…') : (shown.length ? shown : h('span', { class: 'hint' }, '—'))),
          h('td', {}, h('button', {
            class: 'key-change', 'aria-label': `Change the keys of ${command.title}`,
            onclick: () => this.startRecording(command.command),
          }, 'Change'), command.chords.length ? h('button', {
            class: 'key-clear', 'aria-label': `Remove the keys of ${command.title}`,
            onclick: () => this.writeKeys('set_keybinding', { command: command.command, chords: [] }),
          }, 'Remove') : null));
      });
      section.append(h('h4', {}, group.title), h('table', { class: 'keys' }, h('tbody', {}, rows)));
    }
    return section;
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

  async writeKeys(command, args) {
    try {
      await invoke(command, args);
    } catch (err) {
      this.notice.error(err, 'The key binding could not be saved');
    }
    await this.onKeysChanged();
    await this.render().catch((err) => this.notice.error(err, 'The settings could not be read'));
  }
}
