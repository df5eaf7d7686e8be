import assert from 'node:assert/strict';
import { test } from 'node:test';

import { issueText, keyProblems, keyRows } from '../src/settings/key_rows.js';
import { gatedSurfaces } from '../src/settings/module_gate.js';

const command = (id, title, labels = [], keywords = []) => ({
  command: id, title, keywords, shownChords: labels.map((label) => ({ chord: label.toLowerCase(), label })),
});
const LISTING = {
  groups: [
    { title: 'App', commands: [command('app.journal', 'Open the journal', ['Ctrl+J'], ['today']), command('app.sync', 'Sync now')] },
    { title: 'Editor', commands: [command('editor.bold', 'Bold', ['Ctrl+B']), command('editor.italic', 'Italic', ['Ctrl+I'])] },
  ],
  conflicts: [{ chord: 'mod+b', claimants: [{ command: 'editor.bold', title: 'Bold', winner: true }, { command: 'app.sync', title: 'Sync now', winner: false }] }],
};
const ids = (rows) => rows.map((g) => [g.title, g.commands.map((c) => c.command)]);

test('the page lists the commands the window runs that every typed word fits', () => {
  const runnable = new Set(['app.journal', 'editor.bold', 'editor.italic']);
  const cases = [
    ['', null, [['App', ['app.journal', 'app.sync']], ['Editor', ['editor.bold', 'editor.italic']]]],
    ['', runnable, [['App', ['app.journal']], ['Editor', ['editor.bold', 'editor.italic']]]],
    ['BOLD', runnable, [['Editor', ['editor.bold']]]],
    ['ctrl+i', runnable, [['Editor', ['editor.italic']]]],
    ['today', runnable, [['App', ['app.journal']]]],
    ['editor ital', runnable, [['Editor', ['editor.italic']]]],
    ['open bold', runnable, []],
    ['sync', runnable, []],
  ];
  for (const [filter, run, want] of cases) assert.deepEqual(ids(keyRows(LISTING, run, filter)), want, `${filter} ${run ? 'runnable' : 'all'}`);
});

test('a claimed key names both commands and the one that runs', () => {
  assert.deepEqual(keyProblems(LISTING), ['mod+b is claimed by Bold and Sync now; it runs Bold.']);
  assert.deepEqual(keyProblems({ groups: [] }), []);
});

test('an unusable entry is named with what is wrong with it', () => {
  assert.equal(issueText({ key: 'app.nothing', kind: 'unknown_command', chordError: null }), 'The entry "app.nothing" names no command.');
  assert.equal(issueText({ key: 'editor.bold', kind: 'unparseable_chord', chordError: { kind: 'unknown_key', token: 'zz' } }),
    'The entry "editor.bold" holds a key that is not a chord ("zz").');
  assert.match(issueText({ key: 'x', kind: 'new_kind' }), /cannot be used \(new_kind\)/);
});

test('a switched-off module hides its buttons, closes its views and leaves the palette', () => {
  const cases = [
    [[], [], [], []],
    [['app.tasks', 'tasks.next'], ['open-tasks'], ['tasks'], ['app.tasks', 'tasks.next']],
    [['voice.record'], ['voice-recorder'], [], ['view.transcript', 'voice.record']],
    [['app.journal'], ['journal-strip', 'today', 'toggle-journal-strip'], [], ['app.journal']],
  ];
  for (const [disabled, elements, views, commands] of cases) {
    const got = gatedSurfaces(disabled);
    assert.deepEqual([...got.elements].sort(), elements.sort(), disabled.join());
    assert.deepEqual([...got.views], views, disabled.join());
    assert.deepEqual([...got.commands].sort(), commands.sort(), disabled.join());
  }
});
