import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildTree, visibleRows } from '../src/tree/order.js';
import { rowWindow, scrollToShow } from '../src/tree/row_window.js';

test('the drawn rows are those in view and a margin on each side, never past the list', () => {
  const cases = [
    // [scrollTop, viewHeight, rowHeight, count, offset, margin] → [start, end]
    [[0, 100, 20, 1000, 0, 2], [0, 7]],
    [[200, 100, 20, 1000, 0, 2], [8, 17]],
    [[210, 100, 20, 1000, 0, 2], [8, 18]], // a row cut at the top and one at the bottom are drawn
    [[19900, 100, 20, 1000, 0, 2], [993, 1000]], // the end of the list
    [[0, 100, 20, 3, 0, 2], [0, 3]], // fewer rows than the view holds
    [[0, 100, 20, 0, 0, 2], [0, 0]], // an empty list
    [[250, 100, 20, 1000, 50, 0], [10, 15]], // the rows start below something else
    [[5000, 100, 20, 10, 0, 2], [10, 10]], // scrolled past a list that just shrank
  ];
  for (const [[scrollTop, viewHeight, rowHeight, count, offset, margin], [start, end]] of cases) {
    assert.deepEqual(rowWindow({ scrollTop, viewHeight, rowHeight, count, offset, margin }), { start, end },
      `scrollTop ${scrollTop}, ${count} rows`);
  }
});

test('a row out of view is scrolled to with the least movement, one in view stays put', () => {
  const cases = [
    // [index, scrollTop, viewHeight, rowHeight, offset] → new scrollTop
    [[5, 0, 100, 20, 0], 20], // below: its bottom meets the view's bottom
    [[2, 100, 100, 20, 0], 40], // above: its top meets the view's top
    [[6, 100, 100, 20, 0], 100], // already whole in view
    [[9, 100, 100, 20, 0], 100], // the last whole row
    [[10, 100, 100, 20, 0], 120], // one past it
    [[0, 30, 100, 20, 10], 10], // the offset above the first row counts
  ];
  for (const [[index, scrollTop, viewHeight, rowHeight, offset], expected] of cases) {
    assert.equal(scrollToShow({ index, scrollTop, viewHeight, rowHeight, offset }), expected, `row ${index} from ${scrollTop}`);
  }
});

test('the flattened rows follow what is open and carry what a row draws', () => {
  const note = (rel_path) => ({ rel_path, name: rel_path.split('/').pop().replace(/\.md$/, '') });
  const root = buildTree(['a/b/deep.md', 'a/top.md', 'loose.md'].map(note), [{ rel_path: 'assets', deletable: false }]);
  const shown = (open) => visibleRows(root, new Set(open)).map((r) => `${r.depth}:${r.kind}:${r.name}:${r.open}:${r.deletable}`);
  assert.deepEqual(shown([]), ['0:folder:a:false:true', '0:folder:assets:false:false', '0:note:loose:false:true']);
  assert.deepEqual(shown(['a', 'a/b']), ['0:folder:a:true:true', '1:folder:b:true:true', '2:note:deep:false:true',
    '1:note:top:false:true', '0:folder:assets:false:false', '0:note:loose:false:true']);
  // An open folder inside a closed one stays hidden; the order is kept from one walk to the next.
  assert.deepEqual(shown(['a/b']), shown([]));
});
