import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deleteQuestion, dropMoves, menuActions, noteLink, outermost, pick } from '../src/tree/picking.js';

const rows = ['a', 'a/x.md', 'a/y.md', 'b.md', 'c.md'].map((path) => ({ path }));

test('clicks pick one row, toggle one, or take a range from the anchor', () => {
  const cases = [
    // [name, current, anchor, clicked, how, expected paths, expected anchor]
    ['plain click replaces', ['b.md', 'c.md'], 'b.md', 'a/x.md', {}, ['a/x.md'], 'a/x.md'],
    ['toggle adds', ['b.md'], 'b.md', 'c.md', { toggle: true }, ['b.md', 'c.md'], 'c.md'],
    ['toggle takes away', ['b.md', 'c.md'], 'c.md', 'b.md', { toggle: true }, ['c.md'], 'b.md'],
    ['range downwards', ['a/x.md'], 'a/x.md', 'b.md', { range: true }, ['a/x.md', 'a/y.md', 'b.md'], 'a/x.md'],
    ['range upwards keeps the anchor', ['c.md'], 'c.md', 'a/y.md', { range: true }, ['a/y.md', 'b.md', 'c.md'], 'c.md'],
    ['range with no anchor is a plain click', [], null, 'b.md', { range: true }, ['b.md'], 'b.md'],
    // The anchor's row was closed away: the click starts afresh instead of picking nothing.
    ['range from a hidden anchor', ['z.md'], 'z.md', 'b.md', { range: true }, ['b.md'], 'b.md'],
  ];
  for (const [name, current, anchor, clicked, how, paths, nextAnchor] of cases) {
    const got = pick(new Set(current), anchor, clicked, how, rows);
    assert.deepEqual([...got.paths].sort(), [...paths].sort(), name);
    assert.equal(got.anchor, nextAnchor, name);
  }
});

const folders = new Set(['a', 'a/sub', 'ab']);
const isFolder = (p) => folders.has(p);

test('rows inside a chosen folder go with it; a drop moves only what is elsewhere', () => {
  // "ab/n.md" is not inside "a" although its path starts with "a".
  const picked = ['a/sub', 'a/x.md', 'a', 'ab/n.md', 'top.md', 'a/sub/deep.md'];
  assert.deepEqual(outermost(picked, isFolder), { folders: ['a'], notes: ['ab/n.md', 'top.md'] });
  const cases = [
    ['into the top', ['a/sub', 'a/x.md', 'top.md'], '', [['a/sub', true], ['a/x.md', false]]],
    ['into a folder', ['top.md', 'a/sub'], 'ab', [['a/sub', true], ['top.md', false]]],
    ['already there', ['ab/n.md'], 'ab', []],
    // A folder dropped into itself is sent on, for the core to refuse in its words.
    ['into itself', ['a'], 'a/sub', [['a', true]]],
  ];
  for (const [name, paths, target, expected] of cases) {
    assert.deepEqual(dropMoves(paths, isFolder, target).map((m) => [m.path, m.folder]), expected, name);
  }
});

test('one question for a delete, worded for what it takes', () => {
  const cases = [
    [{ folders: [], notes: ['x.md'] }, 'Move x.md to the trash?'],
    [{ folders: ['f'], notes: [] }, 'Move the folder f and everything in it to the trash?'],
    [{ folders: [], notes: ['x.md', 'y.md'] }, 'Move 2 notes to the trash?'],
    [{ folders: ['f', 'g'], notes: ['x.md'] }, 'Move 1 note and 2 folders with everything in them to the trash?'],
  ];
  for (const [plan, text] of cases) assert.equal(deleteQuestion(plan), text);
});

test('links and menus', () => {
  assert.equal(noteLink('Folder/My note.md'), '[[Folder/My note]]');
  assert.equal(noteLink('Top.MD', { embed: true }), '![[Top]]');
  const ids = (spec) => menuActions(spec).map((a) => a.id);
  assert.deepEqual(ids({ kind: 'note' }), ['open', 'openTab', 'openPane', 'rename', 'move', 'delete', 'reveal', 'defaultApp', 'copyLink']);
  assert.deepEqual(ids({ kind: 'folder', deletable: false }), ['newNote', 'newFolder', 'rename', 'move', 'reveal']);
  assert.ok(ids({ kind: 'folder' }).includes('delete'));
  assert.deepEqual(ids({ kind: 'note', count: 3 }), ['move', 'delete']);
});
