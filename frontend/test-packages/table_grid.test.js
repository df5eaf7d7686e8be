// The tables the grid draws when a note opens: every pipe table with a delimiter row, each once,
// none that the caret is in, found by the scan over the whole note.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EditorState } from '@codemirror/state';

import { tableGrid } from '../src/editor/tables/table_grid.js';

// The drawn tables as their first lines' texts.
function drawn(doc, caret = 0) {
  const state = EditorState.create({ doc, selection: { anchor: caret }, extensions: [tableGrid] });
  const out = [];
  state.field(tableGrid).between(0, state.doc.length, (from) => { out.push(state.doc.lineAt(from).text); });
  return out;
}

test('a note opened draws each of its tables once, away from the caret', () => {
  const t = (head) => `| ${head} | b |\n| --- | --- |\n| 1 | 2 |\n`;
  const cases = [
    // [note, caret, the first lines of the tables drawn]
    [`text\n\n${t('one')}\ntext\n${t('two')}`, 0, ['| one | b |', '| two | b |']],
    // Two tables with nothing between them are one table.
    [`x\n${t('one')}${t('two')}`, 0, ['| one | b |']],
    // No delimiter row: not a table; the lines after it still are looked at.
    [`| a | b |\n| 1 | 2 |\n\n${t('real')}`, 0, ['| real | b |']],
    // A table at the very start and one at the very end without a final line break, the caret between.
    [`${t('first')}middle\n\n${t('last').trimEnd()}`, t('first').length, ['| first | b |', '| last | b |']],
    // The caret inside the second table: only the first is drawn.
    [`${t('one')}\n${t('two')}`, t('one').length + 3, ['| one | b |']],
    ['no tables here\n|\n', 0, []],
  ];
  for (const [doc, caret, expected] of cases) assert.deepEqual(drawn(doc, caret), expected, doc);
});

test('a long note is scanned whole', () => {
  const filler = '- a line of an outline\n'.repeat(50000);
  assert.deepEqual(drawn(`${filler}| deep | b |\n| --- | --- |\n| 1 | 2 |\n`), ['| deep | b |']);
});
