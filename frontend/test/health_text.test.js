import assert from 'node:assert/strict';
import { test } from 'node:test';

import { healthLines, networkWarningText } from '../src/warnings/health_text.js';

test('page history health in sentences, developer-only causes left out', () => {
  const format = (ms) => `t${ms}`;
  const cases = [
    [{ degraded: false, causes: [] }, { degraded: false, lines: [] }],
    [null, { degraded: false, lines: [] }],
    [{ degraded: true, causes: [{ cause: 'store-open', count: 1, active: true, last_at_ms: 5, dev_only: false }] },
      { degraded: true, lines: ['The history store could not be opened (once, last t5), and it is still so.'] }],
    [{ degraded: false, causes: [
      { cause: 'capture-too-large', count: 3, active: false, last_at_ms: 0, dev_only: false },
      { cause: 'connection-poisoned', count: 9, active: true, last_at_ms: 7, dev_only: true },
      { cause: 'brand-new', count: 2, active: false, last_at_ms: 0, dev_only: false }] },
    { degraded: false, lines: ['Versions too large to keep were not kept (3 times).',
      'A problem the window does not know (brand-new) (2 times).'] }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(healthLines(reply, format), want, JSON.stringify(reply));
});

test('the network warning names the vault only when its folder is on a network', () => {
  assert.equal(networkWarningText({ name: 'Notes', root_on_network: false }), null);
  assert.match(networkWarningText({ name: 'Notes', root_on_network: true }), /^Notes is on a network or shared drive/);
});
