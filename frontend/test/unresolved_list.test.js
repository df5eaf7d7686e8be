import assert from 'node:assert/strict';
import { test } from 'node:test';

import { groupUnresolved, unresolvedSummary } from '../src/links/unresolved_list.js';

const hit = (target, rel_path, seq = 0) => ({ target, rel_path, seq, title: rel_path, snippet: '' });

test('missing names are grouped and ordered as the tree orders names', () => {
  const hits = [hit('Plan 10', 'b.md'), hit('plan 2', 'a.md', 4), hit('Plan 10', 'A/x.md'), hit('plan 2', 'a.md', 1)];
  const groups = groupUnresolved(hits);
  assert.deepEqual(groups.map((g) => [g.target, g.sources.map((s) => `${s.rel_path}#${s.seq}`)]), [
    ['plan 2', ['a.md#1', 'a.md#4']],
    ['Plan 10', ['A/x.md#0', 'b.md#0']],
  ]);
  const cases = [
    [[], 'Every link names a note.'],
    [[hit('x', 'a.md')], '1 link to 1 missing note'],
    [hits, '4 links to 2 missing notes'],
  ];
  for (const [input, text] of cases) assert.equal(unresolvedSummary(groupUnresolved(input)), text);
});
