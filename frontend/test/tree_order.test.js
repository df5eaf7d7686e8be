import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildTree, compareNames, orderSuggestions, visibleRows } from '../src/tree/order.js';

test('names sort as people sort them', () => {
  const cases = [
    [['Untitled 10', 'b', 'Untitled', 'A', 'Untitled 2'], ['A', 'b', 'Untitled', 'Untitled 2', 'Untitled 10']],
    [['item 9', 'item 10', 'Item 1'], ['Item 1', 'item 9', 'item 10']],
    [['2024-05-10', '2024-05-09', '2024-10-01'], ['2024-05-09', '2024-05-10', '2024-10-01']],
    // Names alike but for case keep one fixed order.
    [['a', 'A'], ['A', 'a']],
    [['zebra', 'Äpfel', 'apple'], ['Äpfel', 'apple', 'zebra']],
  ];
  for (const [input, expected] of cases) assert.deepEqual([...input].sort(compareNames), expected, input.join(', '));
});

const note = (rel_path) => ({ rel_path, name: rel_path.split('/').pop().replace(/\.md$/, '') });

test('folders come first, empty folders are kept, the order holds at every depth', () => {
  const entries = ['Untitled 10.md', 'b.md', 'Untitled.md', 'A.md', 'Untitled 2.md', 'z/x 10.md', 'z/x 9.md'].map(note);
  const folders = [{ rel_path: 'z', fixed: false, deletable: true }, { rel_path: 'empty', fixed: false, deletable: true },
    { rel_path: 'journal', fixed: true, deletable: true }, { rel_path: 'assets', fixed: true, deletable: false }];
  const root = buildTree(entries, folders);
  assert.equal(root.folders.get('empty').notes.length, 0);
  assert.equal(root.folders.get('assets').deletable, false);
  assert.equal(root.folders.get('journal').fixed, true);
  assert.deepEqual(visibleRows(root, new Set(['z'])).map((r) => `${r.kind}:${r.path}:${r.depth}`), [
    'folder:assets:0', 'folder:empty:0', 'folder:journal:0', 'folder:z:0', 'note:z/x 9.md:1', 'note:z/x 10.md:1',
    'note:A.md:0', 'note:b.md:0', 'note:Untitled.md:0', 'note:Untitled 2.md:0', 'note:Untitled 10.md:0',
  ]);
  // A closed folder hides its rows; a note in a folder the core did not name still makes the folder.
  const closed = visibleRows(buildTree([note('deep/one/n.md')]), new Set());
  assert.deepEqual(closed, [{ kind: 'folder', path: 'deep', depth: 0, name: 'deep', open: false, deletable: true }]);
});

test('the switcher lists pages in the same order when nothing is typed', () => {
  const hits = ['Untitled 10', 'Untitled 2', 'Untitled', 'b', 'A'].map((t) => ({ title: t, rel_path: `${t}.md` }));
  const titles = (q, truncated) => orderSuggestions(q, { hits, truncated }).map((h) => h.title);
  assert.deepEqual(titles('', false), ['A', 'b', 'Untitled', 'Untitled 2', 'Untitled 10']);
  assert.deepEqual(titles('unt', false), hits.map((h) => h.title)); // typed words keep the core's rank
  assert.deepEqual(titles('', true), hits.map((h) => h.title)); // a cut-short list is not re-sorted
});
