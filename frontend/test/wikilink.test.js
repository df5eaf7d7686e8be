import assert from 'node:assert/strict';
import { test } from 'node:test';

import { linkAt, wikilinkAt } from '../src/editor/wikilink.js';

test('the link under a position, with its shown text, heading or anchor cut off', () => {
  const cases = [
    ['see [[Seeds]] now', 7, 'Seeds'],
    ['see [[Seeds]] now', 4, 'Seeds'],            // on the opening brackets
    ['see [[Seeds]] now', 13, 'Seeds'],           // right after the closing brackets
    ['see [[Seeds]] now', 14, null],              // past it
    ['[[a|shown text]]', 10, 'a'],
    ['[[Plan#Goals]] and [[Other#^k3x9]]', 25, 'Other'],
    ['![[photo.png]]', 5, 'photo.png'],
    ['[[ ]]', 2, null],
    ['[[one]] [[two]]', 10, 'two'],
    ['no link here', 3, null],
  ];
  for (const [line, offset, expected] of cases) assert.equal(wikilinkAt(line, offset), expected, `${line} @ ${offset}`);
});

test('a block reference answers its anchor; other links none', () => {
  const cases = [
    ['[[Plan#^k3x9]]', 3, { target: 'Plan', anchor: 'k3x9' }],
    ['[[Plan#^k3x9|the goal]]', 3, { target: 'Plan', anchor: 'k3x9' }],
    ['[[Plan#Goals]]', 3, { target: 'Plan', anchor: null }],
    ['[[Plan]]', 3, { target: 'Plan', anchor: null }],
    ['[[#^k3x9]]', 3, null],
  ];
  for (const [line, offset, expected] of cases) assert.deepEqual(linkAt(line, offset), expected, line);
});
