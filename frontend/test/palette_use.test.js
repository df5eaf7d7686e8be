import assert from 'node:assert/strict';
import { test } from 'node:test';

import { byUse, MAX_KEPT_USES, noteUse, paletteOpening, readUses, recentPageEntries } from '../src/palette/use.js';
import { rankEntries } from '../src/palette/rank.js';

const entry = (id) => ({ id, title: id, keywords: [], chords: [], group: 'G' });
const listed = ['a', 'b', 'c', 'd'].map(entry);

test('commands are ordered by how often they ran, then how lately, then the listing', () => {
  const cases = [
    { runs: [], order: ['a', 'b', 'c', 'd'] },
    { runs: ['c'], order: ['c', 'a', 'b', 'd'] },
    { runs: ['d', 'c', 'd'], order: ['d', 'c', 'a', 'b'] },
    // Equal counts: the one run last comes first.
    { runs: ['b', 'c'], order: ['c', 'b', 'a', 'd'] },
    { runs: ['c', 'b'], order: ['b', 'c', 'a', 'd'] },
  ];
  for (const { runs, order } of cases) {
    const uses = runs.reduce((u, id) => noteUse(u, id), {});
    assert.deepEqual(byUse(listed, uses).map((e) => e.id), order, `after ${runs.join(',') || 'no runs'}`);
  }
});

test('the kept counts are capped, dropping the longest unused, and damaged stored text reads as none', () => {
  let uses = {};
  for (let i = 0; i <= MAX_KEPT_USES; i++) uses = noteUse(uses, `cmd${i}`);
  assert.equal(Object.keys(uses).length, MAX_KEPT_USES);
  assert.equal(uses.cmd0, undefined);
  assert.equal(uses[`cmd${MAX_KEPT_USES}`].count, 1);
  assert.deepEqual(readUses(JSON.stringify(uses)), uses);
  for (const text of [null, '', 'not json', '[1]', '7', '{"a":{"count":"2","last":1}}', '{"a":{"count":0,"last":1}}']) {
    assert.deepEqual(readUses(text), {}, String(text));
  }
  assert.deepEqual(readUses('{"a":{"count":2,"last":3},"b":null}'), { a: { count: 2, last: 3 } });
});

test('the empty query opens on recent pages that still exist, then commands by use; typed words drop them', () => {
  const recent = ['plan.md', 'gone.md', 'work/Ideas.md', 'plan.md', 'open.md'];
  const notes = new Set(['plan.md', 'work/Ideas.md', 'open.md']);
  const uses = noteUse({}, 'b');
  const opening = paletteOpening(listed, recent, uses, { isNote: (p) => notes.has(p), open: 'open.md' });
  assert.deepEqual(opening.map((e) => e.id), ['page:plan.md', 'page:work/Ideas.md', 'b', 'a', 'c', 'd']);
  assert.equal(opening[1].title, 'Ideas');
  assert.equal(opening[1].page, 'work/Ideas.md');
  assert.deepEqual(rankEntries(opening, '').map((e) => e.id), opening.map((e) => e.id));
  // "plan" names the page, but typed words list pages through the page suggestions, not twice.
  assert.deepEqual(rankEntries([...opening, entry('plan.it')], 'plan').map((e) => e.id), ['plan.it']);
  assert.equal(recentPageEntries(Array.from({ length: 9 }, (_, i) => `n${i}.md`)).length, 5);
  assert.deepEqual(recentPageEntries(undefined), []);
});
