// The fold arrows' ranges as the editor asks for them, line by line: a list item or indented line
// folds the deeper lines after it (blank lines inside kept, trailing ones left out), a line with no
// deeper line after it has none, and a heading is left to the language's own sections.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EditorState } from '@codemirror/state';

import { docLines, outlineExtensions } from '../src/editor/outline/outline_view.js';
import { blockEnd } from '../src/editor/outline/outline.js';
import { foldService } from '@codemirror/language';

const NOTE = [
  '- parent', //         1: folds lines 2-5
  '  - child', //        2: folds line 3
  '    - grandchild', // 3: none
  '',
  '  - second child', // 5: none
  '- alone', //          6: none
  '',
  '## Heading', //       8: not this service's
  'text under it', //    9: none
  '- last', //          10: folds line 11
  '  - its child', //   11: none (the note's end)
].join('\n');

// The outline's own fold service alone, as [from line, to line] of each line that folds.
function outlineFolds(text) {
  const state = EditorState.create({ doc: text, extensions: outlineExtensions() });
  const [service] = state.facet(foldService);
  const out = {};
  for (let n = 1; n <= state.doc.lines; n++) {
    const line = state.doc.line(n);
    const range = service(state, line.from, line.to);
    if (range) out[n] = [state.doc.lineAt(range.from).number, state.doc.lineAt(range.to).number];
  }
  return out;
}

test('each line with deeper lines after it folds them, and only those', () => {
  assert.deepEqual(outlineFolds(NOTE), { 1: [1, 5], 2: [2, 3], 10: [10, 11] });
});

test('the lines the fold service reads give the same block ends as the plain lines', () => {
  const state = EditorState.create({ doc: NOTE });
  const plain = NOTE.split('\n');
  for (let i = 0; i < plain.length; i++) {
    // Read through a view holding one line already, and through one holding none.
    assert.equal(blockEnd(docLines(state.doc, state.doc.line(i + 1)), i), blockEnd(plain, i), `line ${i + 1}`);
    assert.equal(blockEnd(docLines(state.doc), i), blockEnd(plain, i), `line ${i + 1}`);
  }
  const lines = docLines(state.doc);
  assert.equal(lines.length, plain.length);
  assert.deepEqual(lines.slice(1, 3), plain.slice(1, 3));
});

test('after an edit the arrows of the lines it touched are looked at again and the rest move with their lines', async () => {
  const { markdown } = await import('@codemirror/lang-markdown');
  const { ensureSyntaxTree } = await import('@codemirror/language');
  const { arrowsOf, patchArrows } = await import('../src/editor/outline/fold_arrows.js');
  const extensions = [markdown(), outlineExtensions()];
  // Parsed whole whatever the machine's load: the parse a state starts with stops after a time, and
  // a heading's fold needs the tree past it. A state made after the whole parse holds that tree.
  const settled = (state) => {
    ensureSyntaxTree(state, state.doc.length, 1e9);
    return state.update({}).state;
  };
  const all = (state) => {
    const lines = [];
    for (let n = 1; n <= state.doc.lines; n++) lines.push(state.doc.line(n));
    return arrowsOf(state, lines);
  };
  const at = (line, column = 0) => NOTE.split('\n').slice(0, line - 1).join('\n').length + (line > 1 ? 1 : 0) + column;
  const cases = [
    // [what, the change]
    ['a key typed in a child', { from: at(2, 9), insert: 'x' }],
    ['a child given to a line that had none', { from: at(6, 7), insert: '\n  - new child' }],
    ['the only child of a line deleted', { from: at(10, 6), to: at(11, 13) }],
    ['a line indented under the one above', { from: at(10), insert: '  ' }],
    ['two lines joined', { from: at(3, 16), to: at(4) + 1 }],
    ['lines pasted at the start', { from: 0, insert: '- new\n  - its child\n' }],
    ['everything deleted but the first line', { from: at(1, 8), to: NOTE.length }],
  ];
  const before = settled(EditorState.create({ doc: NOTE, extensions }));
  const old = all(before);
  assert.ok(old.length >= 3, 'the note has arrows to move');
  for (const [what, change] of cases) {
    const tr = before.update({ changes: change });
    const after = settled(tr.state);
    const patched = patchArrows(after, old, tr.changes, 0, after.doc.length);
    assert.deepEqual(patched, all(after), what);
  }
});
