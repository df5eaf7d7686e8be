import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blockOffset, routeAction } from '../src/capture/route.js';

test('a capture route becomes what the window does', () => {
  const cases = [
    [null, { kind: 'none' }],
    [{ kind: 'record', confirm: true }, { kind: 'ask' }],
    [{ kind: 'record', confirm: false }, { kind: 'today' }],
    [{ kind: 'journal', day: '2026-12-19', target: { kind: 'append' } }, { kind: 'open', day: '2026-12-19', seq: null }],
    [{ kind: 'journal', day: '2026-12-19', target: { kind: 'seq', seq: 3 } }, { kind: 'open', day: '2026-12-19', seq: 3 }],
    [{ kind: 'journal', day: '2026-12-19', target: { kind: 'seq', seq: -1.5 } }, { kind: 'open', day: '2026-12-19', seq: null }],
    [{ kind: 'somethingNew' }, { kind: 'none' }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(routeAction(reply), want, JSON.stringify(reply));
});

test('a block index names the line where that block starts', () => {
  const text = '# Day\n\n```js\nx\n\ny\n```\n| a |\n| - |\n- clip\n';
  const cases = [[0, '# Day'], [1, ''], [2, '```js'], [3, '| a |'], [4, '- clip'], [9, null]];
  for (const [seq, line] of cases) {
    const at = blockOffset(text, seq);
    if (line === null) assert.equal(at, text.length, String(seq));
    else assert.equal(text.slice(at).split('\n')[0], line, String(seq));
  }
});
