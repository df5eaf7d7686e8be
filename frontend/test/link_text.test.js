import assert from 'node:assert/strict';
import { test } from 'node:test';

import { linkInsertion, openLinkBefore } from '../src/editor/link_text.js';

test('an open link before the caret is found; a closed or odd one is not', () => {
  const cases = [
    ['see [[Pro', 9, { from: 6, query: 'Pro' }],
    ['[[', 2, { from: 2, query: '' }],
    ['[[a]] and [[b', 13, { from: 12, query: 'b' }],
    ['[[done]] then', 13, null],
    ['[[page#head', 11, null],
    ['[[page|alias', 12, null],
    ['plain text', 5, null],
    ['[[Pro]]', 5, { from: 2, query: 'Pro' }],
  ];
  for (const [line, caret, expected] of cases) assert.deepEqual(openLinkBefore(line, caret), expected, `${line} @${caret}`);
});

test('closing brackets are written only when missing', () => {
  assert.equal(linkInsertion('Projects/Plan', ''), 'Projects/Plan]]');
  assert.equal(linkInsertion('Plan', ']] rest'), 'Plan');
  assert.equal(linkInsertion('Plan', '] x'), 'Plan]]');
});
