import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  blockEnd, foldKey, hasChildren, moveBlock, nextTaskState, shiftBlock, toggledTaskState,
} from '../src/editor/outline/outline.js';
import { noteMode, withNoteMode } from '../src/editor/outline/note_mode.js';

const garden = [
  '# Garden',
  '- Tomatoes',
  '  - Cherry variety',
  '    - Sungold',
  '  - Roma',
  '- Beans',
  '',
  '## Later',
  'text',
];

test('a block owns the deeper lines after it; a heading its section', () => {
  const cases = [[1, 5], [2, 4], [3, 4], [4, 5], [5, 6], [0, 9], [7, 9], [6, 7]];
  for (const [line, end] of cases) assert.equal(blockEnd(garden, line), end, `line ${line}`);
  assert.equal(hasChildren(garden, 2), true);
  assert.equal(hasChildren(garden, 4), false);
});

test('moving a block takes its children and trades places with the neighbouring block', () => {
  const cases = [
    // [first, last, dir, lines after, where the block lands]
    [2, 2, 1, ['# Garden', '- Tomatoes', '  - Roma', '  - Cherry variety', '    - Sungold', '- Beans'], 3],
    [4, 4, -1, ['# Garden', '- Tomatoes', '  - Roma', '  - Cherry variety', '    - Sungold', '- Beans'], 2],
    [5, 5, -1, ['# Garden', '- Beans', '- Tomatoes', '  - Cherry variety', '    - Sungold', '  - Roma'], 1],
    [1, 1, 1, ['# Garden', '- Beans', '- Tomatoes', '  - Cherry variety', '    - Sungold', '  - Roma'], 2],
  ];
  for (const [first, last, dir, want, at] of cases) {
    const moved = moveBlock(garden.slice(0, 6), first, last, dir);
    assert.deepEqual(moved.lines, want, `${first} ${dir}`);
    assert.equal(moved.first, at);
  }
  assert.equal(moveBlock(['- a', '- b'], 1, 1, 1), null, 'nothing below the last block');
  assert.equal(moveBlock(['- a', '- b'], 0, 0, -1), null, 'nothing above the first block');
  assert.equal(moveBlock(garden, 2, 2, -1), null, 'a first child stays under its parent');
  assert.equal(moveBlock(garden, 4, 4, 1), null, 'a last child stays under its parent');
});

test('indenting and outdenting a block shifts its children by the note\'s step', () => {
  assert.deepEqual(shiftBlock(garden, 4, 4, 1).lines, ['    - Roma']);
  assert.deepEqual(shiftBlock(garden, 2, 2, -1), { first: 2, end: 4, lines: ['- Cherry variety', '  - Sungold'] });
  assert.equal(shiftBlock(garden, 1, 1, -1), null, 'a block at the left edge stays');
  assert.deepEqual(shiftBlock(['- a', '\t- b', '\t\t- c'], 1, 1, -1).lines, ['- b', '\t- c']);
});

test('fold keys tell apart lines of the same text', () => {
  const lines = ['- x', '  - y', '- x', '  - z'];
  assert.notEqual(foldKey(lines, 0), foldKey(lines, 2));
  assert.equal(foldKey(lines, 2), foldKey(['- new', ...lines], 3));
});

test('task states cycle as the task list cycles them; a click checks or reopens', () => {
  assert.deepEqual(['todo', 'now', 'done', 'cancelled'].map(nextTaskState), ['now', 'done', 'todo', 'todo']);
  assert.deepEqual(['todo', 'now', 'done', 'cancelled'].map(toggledTaskState), ['done', 'done', 'todo', 'todo']);
});

test('the note mode is the front matter\'s "mode" line', () => {
  const cases = [
    ['', 'outliner', '---\nmode: outliner\n---\n- '],
    ['# A\n', 'document', '---\nmode: document\n---\n# A\n'],
    ['---\ntitle: x\nmode: document\n---\nhi', 'outliner', '---\ntitle: x\nmode: outliner\n---\nhi'],
    ['---\ntitle: x\n---\n', 'outliner', '---\ntitle: x\nmode: outliner\n---\n- '],
  ];
  for (const [text, mode, want] of cases) {
    assert.equal(withNoteMode(text, mode), want);
    assert.equal(noteMode(want), mode);
  }
  assert.equal(noteMode('mode: outliner\n'), null, 'outside front matter it is text');
});
