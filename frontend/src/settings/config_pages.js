// The settings pages of the configuration sections: each control shows what the core reads back and
// writes through its own command; a refusal stays beside the section in the core's words.
import { invoke } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';
import { SECTIONS, shownValue, writeFor } from './sections.js';

export class ConfigPages {
  // onChanged(sectionId) runs after a write the core took (so the window can follow the new value).
  constructor({ onChanged } = {}) {
    this.onChanged = onChanged || (() => {});
    this.errors = new Map(); // section id → the last refusal's words
  }

  async render() {
    return Promise.all(SECTIONS.map((section) => this.renderSection(section)));
  }

  async renderSection(section) {
    const el = h('section', { class: 'settings-group', id: `settings-${section.id}`, 'aria-label': section.title },
      h('h3', {}, section.title));
    let values;
    try {
      values = await invoke(section.read);
    } catch (err) {
      el.append(h('p', { class: 'hint', role: 'alert' }, `These settings could not be read: ${errorText(err)}`));
      return el;
    }
    for (const field of section.fields) el.append(this.control(section, field, shownValue(field, values), el));
    const refusal = this.errors.get(section.id);
    if (refusal) el.append(h('p', { class: 'setting-error', id: `settings-${section.id}-error`, role: 'alert' }, refusal));
    return el;
  }

  control(section, field, value, sectionEl) {
    const id = `setting-${section.id}-${field.key.replaceAll('_', '-')}`;
    const commit = (raw) => this.write(section, field, raw, sectionEl);
    let input;
    if (field.kind === 'bool') {
      input = h('input', { id, type: 'checkbox', checked: Boolean(value), onchange: (e) => commit(e.target.checked) });
    } else if (field.kind === 'choice') {
      input = h('select', { id, onchange: (e) => commit(e.target.value) },
        field.choices.map(([v, text]) => h('option', { value: v, selected: v === value }, text)));
    } else {
      input = h('input', { id, type: 'text', inputmode: field.kind === 'number' ? 'numeric' : null, value: value ?? '', onchange: (e) => commit(e.target.value) });
    }
    return h('label', { class: 'setting' }, h('span', {}, field.label), input);
  }

  async write(section, field, raw, sectionEl) {
    const planned = writeFor(field, raw);
    if ('error' in planned) {
      this.errors.set(section.id, planned.error);
    } else {
      try {
        await invoke(planned.command, planned.args);
        this.errors.delete(section.id);
        await this.onChanged(section.id);
      } catch (err) {
        this.errors.set(section.id, errorText(err));
      }
    }
    // What the file holds now is shown, whatever was typed.
    const fresh = await this.renderSection(section);
    if (sectionEl.isConnected) sectionEl.replaceWith(fresh);
    fresh.querySelector(`#setting-${section.id}-${field.key.replaceAll('_', '-')}`)?.focus();
  }
}
