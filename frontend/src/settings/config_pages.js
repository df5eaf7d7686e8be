// The settings pages of the configuration sections: each control shows what the core reads back and
// writes through its own command; a refusal stays beside the section in the core's words.
import { invoke } from '../bridge.js';
import { errorText, h } from '../ui/dom.js';
import { SECTIONS, shownValue, writeFor } from './sections.js';
import { sizeText } from '../storage/size_text.js';

export class ConfigPages {
  // onChanged(sectionId) runs after a write the core took (so the window can follow the new value).
  constructor({ onChanged } = {}) {
    this.onChanged = onChanged || (() => {});
    this.errors = new Map(); // section id → the last refusal's words
    this.values = new Map(); // section id → the section as last read back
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
      this.values.set(section.id, values);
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
    if (field.kind === 'size') {
      input = h('output', { id }, Number.isFinite(value) ? sizeText(value) : '—');
    } else if (field.kind === 'bool') {
      input = h('input', { id, type: 'checkbox', checked: Boolean(value), onchange: (e) => commit(e.target.checked) });
    } else if (field.kind === 'choice') {
      input = h('select', { id, onchange: (e) => commit(e.target.value) },
        field.choices.map(([v, text]) => h('option', { value: v, selected: v === value }, text)));
    } else {
      input = h('input', { id, type: 'text', inputmode: field.kind === 'number' ? 'numeric' : null, value: value ?? '', onchange: (e) => commit(e.target.value) });
    }
    return h('label', { class: 'setting' }, h('span', {}, field.label), input);
  }

  // Writes go one after another, each planned on what the one before left, so two quick changes to
  // one section never send a table from before the first.
  write(section, field, raw, sectionEl) {
    this.writing = (this.writing || Promise.resolve()).then(() => this.writeNow(section, field, raw, sectionEl));
    return this.writing;
  }

  async writeNow(section, field, raw, sectionEl) {
    const planned = writeFor(field, raw, this.values.get(section.id));
    if ('error' in planned) {
      this.errors.set(section.id, planned.error);
    } else {
      try {
        await invoke(planned.command, planned.args);
        if (planned.args.config) this.values.set(section.id, planned.args.config);
        this.errors.delete(section.id);
        await this.onChanged(section.id);
      } catch (err) {
        this.errors.set(section.id, errorText(err));
      }
    }
    // What the file holds now is shown, whatever was typed.
    // The section drawn now may be a later drawing than the one the change was made in.
    const fresh = await this.renderSection(section);
    const drawn = sectionEl.isConnected ? sectionEl : document.getElementById(`settings-${section.id}`);
    if (drawn) drawn.replaceWith(fresh);
    fresh.querySelector(`#setting-${section.id}-${field.key.replaceAll('_', '-')}`)?.focus();
  }
}
