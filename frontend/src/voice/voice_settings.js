// The voice section of the settings view: the [voice] settings through get_voice_config and
// set_voice_config, and the speech models with their downloads. "voice://models" says the models
// changed; the section then reads them again.
import { invoke, listen } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';
import { readinessText } from './recording_text.js';

export class VoiceSettings {
  constructor({ notice }) {
    this.notice = notice;
    this.el = h('section', { class: 'settings-group voice-settings', id: 'voice-settings', 'aria-label': 'Voice' });
    this.config = null;
    this.models = null;
    listen('voice://models', () => {
      if (this.el.isConnected && !this.el.closest('[hidden]')) this.loadModels().then(() => this.draw());
    });
  }

  // Reads both halves and draws the section; a half that cannot be read says why in its place.
  async render() {
    await Promise.all([this.loadConfig(), this.loadModels()]);
    this.draw();
    return this.el;
  }

  async loadConfig() {
    try {
      this.config = await invoke('get_voice_config');
      this.configError = null;
    } catch (err) {
      this.config = null;
      this.configError = err;
    }
  }

  async loadModels() {
    try {
      this.models = await invoke('voice_models_state');
      this.modelsError = null;
    } catch (err) {
      this.models = null;
      this.modelsError = err;
    }
  }

  // The core takes the whole settings table; the one change rides on what it last answered. Writes
  // go one after another, so a quick second change never sends the table from before the first.
  write(change) {
    this.writing = (this.writing || Promise.resolve()).then(async () => {
      this.refusal = null;
      try {
        this.config = await invoke('set_voice_config', { config: { ...this.config, ...change } });
      } catch (err) {
        // The refusal stays beside the settings in the core's words; the controls show the file's values.
        this.refusal = errorText(err);
        await this.loadConfig();
      }
      await this.loadModels();
      this.draw();
    });
    return this.writing;
  }

  async download(id) {
    try {
      await invoke('voice_model_download', { model: id });
    } catch (err) {
      this.notice.error(err, `${id} could not be downloaded`);
    }
    await this.loadModels();
    this.draw();
  }

  // The speech detector that "Skip silence" needs is a download of its own.
  async downloadDetector() {
    try {
      await invoke('voice_detector_download');
    } catch (err) {
      this.notice.error(err, 'The speech detector could not be downloaded');
    }
    await this.loadModels();
    this.draw();
  }

  draw() {
    this.el.replaceChildren(h('h3', {}, 'Voice'));
    if (this.refusal) this.el.append(h('p', { class: 'setting-error', id: 'voice-settings-error', role: 'alert' }, this.refusal));
    if (!this.config) {
      this.el.append(h('p', { class: 'hint', role: 'alert' }, `The voice settings could not be read: ${errorText(this.configError)}`));
    } else {
      this.el.append(...this.settingRows());
    }
    this.el.append(h('h4', {}, 'Speech models'));
    if (!this.models) {
      this.el.append(h('p', { class: 'hint', role: 'alert' }, `The speech models could not be read: ${errorText(this.modelsError)}`));
      return;
    }
    this.el.append(this.modelTable());
  }

  settingRows() {
    const c = this.config;
    const m = this.models;
    const check = (id, label, key, checked) => h('label', { class: 'setting' }, h('span', {}, label),
      h('input', { id, type: 'checkbox', checked, onchange: (e) => this.write({ [key]: e.target.checked }) }));
    const languages = m ? m.languages : [];
    const language = h('select', {
      id: 'voice-language', 'aria-label': 'Language',
      onchange: (e) => this.write({ language: e.target.value === '' ? null : e.target.value }),
    }, h('option', { value: '', selected: c.language === null }, 'Detect'),
    [...new Set([...(c.language ? [c.language] : []), ...languages])].map((l) => h('option', { value: l, selected: c.language === l }, l)));
    const models = m ? m.models.map((r) => r.id) : [];
    const model = h('select', { id: 'voice-model', 'aria-label': 'Model', onchange: (e) => this.write({ model: e.target.value }) },
      [...new Set([c.model, ...models])].map((id) => h('option', { value: id, selected: c.model === id }, id)));
    const line = h('select', { id: 'voice-recording-line', 'aria-label': 'Recording line', onchange: (e) => this.write({ recording_line: e.target.value }) },
      [['below', 'Below the current line'], ['above', 'Above the current line']].map(([v, t]) =>
        h('option', { value: v, selected: c.recording_line === v }, t)));
    const live = h('select', {
      id: 'voice-live', 'aria-label': 'Live transcription',
      onchange: (e) => this.write({ live: e.target.value === 'default' ? null : e.target.value === 'on' }),
    }, [['default', 'Default'], ['on', 'On'], ['off', 'Off']].map(([v, t]) =>
      h('option', { value: v, selected: (c.live === null ? 'default' : c.live ? 'on' : 'off') === v }, t)));
    const rows = [
      h('label', { class: 'setting' }, h('span', {}, 'Recording goes'), line),
      h('label', { class: 'setting' }, h('span', {}, 'Language'), language),
      h('label', { class: 'setting' }, h('span', {}, 'Model'), model),
      check('voice-transcribe', 'Transcribe after recording', 'transcribe_on_record', c.transcribe_on_record),
      h('label', { class: 'setting' }, h('span', {}, 'Live transcription'), live),
      check('voice-punctuation', 'Spoken punctuation', 'spoken_punctuation', c.spoken_punctuation),
      check('voice-vad', 'Skip silence (speech detector)', 'vad', c.vad),
    ];
    if (m?.vadAvailable && m.vadReadiness) {
      const kind = m.vadReadiness.kind;
      rows.push(h('p', { class: 'hint', id: 'voice-detector' }, `Speech detector: ${kind === 'missing' ? 'Not downloaded' : readinessText(m.vadReadiness, 0)} `,
        kind === 'missing' || kind === 'failed'
          ? h('button', { id: 'voice-detector-download', onclick: () => this.downloadDetector() }, kind === 'failed' ? 'Try again' : 'Download')
          : null));
    }
    if (m && !m.languageSupported) rows.push(h('p', { class: 'hint', role: 'status' }, `The speech engine does not know the language ${m.language}.`));
    return rows;
  }

  modelTable() {
    const m = this.models;
    const rows = m.models.map((row) => {
      const kind = row.readiness.kind;
      const canFetch = kind === 'missing' || kind === 'failed';
      return h('tr', { dataset: { model: row.id }, class: m.selected === row.id ? 'selected' : null },
        h('td', {}, row.id, m.selected === row.id ? h('span', { class: 'hint' }, ' (chosen)') : null),
        h('td', { class: 'voice-model-state' }, readinessText(row.readiness, row.sizeBytes)),
        h('td', {}, canFetch ? h('button', {
          class: 'voice-model-download', 'aria-label': `Download ${row.id}`, onclick: () => this.download(row.id),
        }, kind === 'failed' ? 'Try again' : 'Download') : null));
    });
    const parts = [h('table', { class: 'keys voice-models' }, h('tbody', {}, rows))];
    if (m.folder) {
      parts.unshift(h('p', { class: 'hint' }, `Models are kept in ${m.folder}. `, h('button', {
        id: 'voice-models-reveal',
        onclick: () => invoke('reveal_app_location', { location: 'voiceModels' })
          .catch((err) => this.notice.error(err, 'The models folder could not be shown')),
      }, 'Show the folder')));
    }
    return h('div', {}, parts);
  }
}
