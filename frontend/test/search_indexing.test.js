import assert from 'node:assert/strict';
import { test } from 'node:test';

import { indexingText, nextIndexing } from '../src/search/indexing.js';

test('the index progress follows its vault\'s reports and ends with the walk', () => {
  const running = { done: 40, total: 200 };
  const cases = [
    // [current, report, expected]
    [null, { vault_id: 'v', done: 0, total: 200 }, { done: 0, total: 200 }],
    [running, { vault_id: 'v', done: 120, total: 200 }, { done: 120, total: 200 }],
    [running, { vault_id: 'v', done: 200, total: 200 }, null], // the walk is over
    [running, { vault_id: 'other', done: 10, total: 50 }, running], // another vault's walk
    [running, { vault_id: 'v', done: 0, total: 0 }, null], // nothing to walk
    [running, null, running],
  ];
  for (const [current, report, expected] of cases) {
    assert.deepEqual(nextIndexing(current, report, 'v'), expected, JSON.stringify(report));
  }
});

test('the waiting line says how far the index is', () => {
  assert.equal(indexingText({ done: 412, total: 2000 }), 'Indexing… 412 of 2000 notes (20 %)');
  assert.equal(indexingText({ done: 0, total: 150 }), 'Indexing… 0 of 150 notes (0 %)');
  assert.equal(indexingText(null), 'Indexing…');
});
