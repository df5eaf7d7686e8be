import assert from 'node:assert/strict';
import { test } from 'node:test';

import { paletteEntries, rankEntries, WINDOW_VIEWS } from '../src/palette/rank.js';

const cmd = (command, title, keywords, chords = []) => ({
  command, title, keywords, chords: chords.map((c) => ({ chord: c.toLowerCase(), label: c })),
  shownChords: chords.map((c) => ({ chord: c.toLowerCase(), label: c })),
});

// A cut of the core's listing: groups of commands with titles, keywords and resolved chords.
const listing = {
  groups: [
    { key: 'formatting', title: 'Formatting', commands: [cmd('inline.bold', 'Bold', ['bold', 'strong'], ['Ctrl+B'])] },
    { key: 'history', title: 'History', commands: [cmd('history.undo', 'Undo', [], ['Ctrl+Z'])] },
    {
      key: 'application', title: 'Application', commands: [
        cmd('app.palette', 'Search and run a command', ['search', 'palette'], ['Ctrl+K', 'Ctrl+P']),
        cmd('app.settings', 'Open settings', ['settings', 'preferences'], ['Ctrl+,']),
        cmd('app.tags', 'Browse tags', ['tags', 'labels']),
        cmd('app.journal', 'Open the journal', ['journal', 'daily', 'today'], ['Ctrl+J']),
        cmd('app.tasks', 'Open tasks', ['tasks', 'agenda', 'todo'], ['Ctrl+Alt+T']),
        cmd('app.export', 'Export note…', ['export', 'html']),
      ],
    },
  ],
};

test('the palette lists the runnable commands as the listing titles and keys them, then the views', () => {
  const runnable = new Set(['inline.bold', 'app.settings', 'app.tasks', 'app.journal', 'app.tags', 'app.palette', 'app.unlisted']);
  const entries = paletteEntries(listing, runnable);
  assert.deepEqual(entries.map((e) => e.id), [
    'inline.bold', 'app.palette', 'app.settings', 'app.tags', 'app.journal', 'app.tasks',
    ...WINDOW_VIEWS.map((v) => v.id),
  ]);
  const tasks = entries.find((e) => e.id === 'app.tasks');
  assert.equal(tasks.title, 'Open tasks');
  assert.deepEqual(tasks.chords, ['Ctrl+Alt+T']);
  assert.equal(tasks.group, 'Application');
  assert.deepEqual(entries.find((e) => e.id === 'app.tags').chords, []);

  // A command the window gains later (here the export) is listed the next time the palette opens.
  const later = paletteEntries(listing, new Set([...runnable, 'app.export']));
  assert.equal(later.find((e) => e.id === 'app.export')?.title, 'Export note…');
  // No listing yet (the core has not answered): the views are still there.
  assert.deepEqual(paletteEntries(null, runnable).map((e) => e.id), WINDOW_VIEWS.map((v) => v.id));
});

test('typed words pick entries by title, then keywords, best first', () => {
  const entries = paletteEntries(listing, new Set(['inline.bold', 'app.settings', 'app.tasks', 'app.journal', 'app.tags']));
  const ids = (query) => rankEntries(entries, query).map((e) => e.id);
  const cases = [
    ['tasks', ['app.tasks']],
    ['TASK', ['app.tasks']],
    ['agenda', ['app.tasks']],
    ['history', ['view.history', 'view.deleted']],
    ['deleted', ['view.deleted']],
    ['open', ['app.settings', 'app.journal', 'app.tasks', 'view.graph', 'view.storage', 'view.history']],
    ['open ta', ['app.tasks']],
    ['prefer', ['app.settings']],
    ['graph', ['view.graph']],
    ['assets', ['view.storage']],
    ['zzz', []],
    ['tasks zzz', []],
  ];
  for (const [query, expected] of cases) assert.deepEqual(ids(query), expected, query);
  assert.deepEqual(ids('  '), entries.map((e) => e.id));
});
