import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cells, emptyRow, nextCell, tableAround } from '../src/editor/tables/table.js';

const table = ['text', '| Fruit | Count |', '|-------|------:|', '| Fig   | 3 |', '| Kiwi \\| x | 4 |', 'after'];

test('a table is the pipe rows around a line with a delimiter under the header', () => {
  assert.deepEqual(tableAround(table, 3), { first: 1, end: 5 });
  assert.equal(tableAround(table, 0), null);
  assert.equal(tableAround(['| a |', '| b |'], 0), null, 'no delimiter row');
  assert.deepEqual(cells('| Kiwi \\| x | 4 |').map((c) => [c.from, c.to]), [[2, 11], [14, 15]]);
});

test('Tab and Shift+Tab walk the cells, skipping the delimiter row', () => {
  const cases = [
    // [line, column, dir, want]
    [1, 3, 1, { line: 1, from: 10, to: 15 }],
    [1, 10, 1, { line: 3, from: 2, to: 5 }],
    [3, 2, -1, { line: 1, from: 10, to: 15 }],
    [3, 9, 1, { line: 4, from: 2, to: 11 }],
    [4, 14, 1, { addRow: '|  |  |', after: 4 }],
    [1, 2, -1, null],
    [0, 0, 1, null],
  ];
  for (const [line, col, dir, want] of cases) assert.deepEqual(nextCell(table, line, col, dir), want, `${line}:${col} ${dir}`);
  assert.equal(emptyRow(3), '|  |  |  |');
});
