// The command palette's rows: a command's title as the core's listing words it, its group, and the
// keys that run it (as the core labels them), so the palette also teaches the keys.
import { h } from '../ui/dom.js';

export function commandRow(entry, onChoose) {
  // A recent page reads as the page rows below it do: its name over its path.
  if (entry.page) {
    return h('button', { class: 'switcher-command switcher-recent', dataset: { command: entry.id, page: entry.page }, onclick: onChoose },
      entry.title, h('span', { class: 'search-path' }, entry.page));
  }
  return h('button', { class: 'switcher-command', dataset: { command: entry.id }, onclick: onChoose },
    h('span', { class: 'switcher-command-title' }, entry.title,
      entry.chords.length ? h('span', { class: 'switcher-keys' }, entry.chords.map((label) => h('kbd', {}, label))) : null),
    h('span', { class: 'search-path' }, entry.group));
}
