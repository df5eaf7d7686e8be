import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deleteQuestion, dropMoves, menuActions, noteLink, outermost, pick, undoKind } from '../src/tree/picking.js';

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

test('a move is undone by moving back, a rename by renaming back, nothing else is offered', () => {
  const cases = [
    ['a/n.md', 'b/n.md', 'move'],
    ['n.md', 'a/n.md', 'move'],
    ['a/old.md', 'a/new.md', 'rename'],
    ['old.md', 'new.md', 'rename'],
    ['a/old.md', 'b/new.md', null],
    ['n.md', 'n.md', null],
  ];
  for (const [from, to, kind] of cases) assert.equal(undoKind(from, to), kind, `${from} → ${to}`);
});

test('one question for a delete, worded for what it takes', () => {
  const cases = [
    [{ folders: [], notes: ['x.md'] }, 'Move x.md to the trash?'],
    [{ folders: ['f'], notes: [] }, 'Move the folder f and everything in it to the trash?'],
    [{ folders: [], notes: ['x.md', 'y.md'] }, 'Move 2 notes to the trash?'],
    [{ folders: ['f', 'g'], notes: ['x.md'] }, 'Move 1 note and 2 folders with everything in them to the trash?'],
  ];
  for (const [plan, text] of cases) assert.equal(deleteQuestion(plan), text);
  const folder = { folders: ['f'], notes: [] };
  const counted = [
    [{ notes: ['f/a.md', 'f/g/b.md'], other_files: 1 }, 'Move the folder f and the 2 notes and 1 other file in it to the trash?'],
    [{ notes: ['f/a.md'], other_files: 0 }, 'Move the folder f and the 1 note in it to the trash?'],
    [{ notes: [], other_files: 3 }, 'Move the folder f and the 3 other files in it to the trash?'],
    [{ notes: [], other_files: 0 }, 'Move the folder f (it is empty) to the trash?'],
  ];
  for (const [contents, text] of counted) assert.equal(deleteQuestion(folder, contents), text);
});

test('links and menus', () => {
  assert.equal(noteLink('Folder/My note.md'), '[[Folder/My note]]');
  assert.equal(noteLink('Top.MD', { embed: true }), '![[Top]]');
  const ids = (shape) => menuActions(shape).map((a) => a.id);
  assert.deepEqual(ids({ kind: 'note' }), ['open', 'openTab', 'openPane', 'rename', 'move', 'delete', 'reveal', 'defaultApp', 'copyLink']);
  assert.deepEqual(ids({ kind: 'folder', deletable: false }), ['newNote', 'newFolder', 'rename', 'move', 'reveal']);
  assert.ok(ids({ kind: 'folder' }).includes('delete'));
  assert.deepEqual(ids({ kind: 'note', count: 3 }), ['move', 'delete']);
});
