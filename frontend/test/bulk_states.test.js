import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pickAfterClick, stateChanges, undoStateChanges } from '../src/tasks/bulk_states.js';

test('Ctrl+click toggles one row, Shift+click picks the run from the last row clicked', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  const cases = [
    // [picked, anchor, key, modifiers, picked after, anchor after]
    [[], null, 'b', { ctrl: true }, ['b'], 'b'],
    [['b'], 'b', 'b', { ctrl: true }, [], 'b'],
    [['b'], 'b', 'd', { shift: true }, ['b', 'c', 'd'], 'b'],
    [['d'], 'd', 'a', { shift: true }, ['a', 'b', 'c', 'd'], 'd'],
    [[], null, 'c', { shift: true }, ['c'], 'c'],
    [['b'], 'gone', 'c', { shift: true }, ['c'], 'gone'], // the last row clicked is no longer listed
  ];
  for (const [picked, anchor, key, mods, want, wantAnchor] of cases) {
    const out = pickAfterClick(order, new Set(picked), anchor, key, mods);
    assert.deepEqual([...out.picked].sort(), want, `${key} ${JSON.stringify(mods)}`);
    assert.equal(out.anchor, wantAnchor);
  }
  assert.equal(pickAfterClick(order, new Set(['a']), 'a', 'b', {}), null);
});

test('a bulk state change names each row with its state and page hash, and skips rows already there', () => {
  const rows = [
    { rel_path: 'A.md', seq: 1, state: 'todo', page_hash: 'h1' },
    { rel_path: 'A.md', seq: 4, state: 'done', page_hash: 'h1' },
    { rel_path: 'B/C.md', seq: 0, state: 'now', page_hash: 'h2' },
  ];
  assert.deepEqual(stateChanges(rows, 'done'), [
    { rel_path: 'A.md', seq: 1, from_state: 'todo', to_state: 'done', expected_page_hash: 'h1' },
    { rel_path: 'B/C.md', seq: 0, from_state: 'now', to_state: 'done', expected_page_hash: 'h2' },
  ]);
  assert.deepEqual(stateChanges(rows.slice(1, 2), 'done'), []);
});

test('the undo puts back only the rows the change made, against their pages as they are now', () => {
  const sent = [
    { rel_path: 'A.md', seq: 1, from_state: 'todo', to_state: 'done', expected_page_hash: 'h1' },
    { rel_path: 'A.md', seq: 2, from_state: 'now', to_state: 'done', expected_page_hash: 'h1' },
    { rel_path: 'B.md', seq: 0, from_state: 'todo', to_state: 'done', expected_page_hash: 'h2' },
    { rel_path: 'C.md', seq: 0, from_state: 'todo', to_state: 'done', expected_page_hash: 'h3' },
    { rel_path: 'D.md', seq: 3, from_state: 'todo', to_state: 'done', expected_page_hash: 'h4' },
  ];
  const outcome = { changed: 3, stale: [{ rel_path: 'B.md', seq: 0 }], failed: [{ rel_path: 'C.md', seq: 0, reason_spec: {} }] };
  const listed = [
    { rel_path: 'A.md', seq: 1, state: 'done', page_hash: 'h1b' },
    { rel_path: 'A.md', seq: 2, state: 'done', page_hash: 'h1b' },
    { rel_path: 'B.md', seq: 0, state: 'done', page_hash: 'h2' },
    { rel_path: 'D.md', seq: 3, state: 'todo', page_hash: 'h4b' }, // a repeating task, moved on
  ];
  assert.deepEqual(undoStateChanges(sent, outcome, listed), [
    { rel_path: 'A.md', seq: 1, from_state: 'done', to_state: 'todo', expected_page_hash: 'h1b' },
    { rel_path: 'A.md', seq: 2, from_state: 'done', to_state: 'now', expected_page_hash: 'h1b' },
  ]);
});
