import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isConflictCopy, shownHits, whereText } from '../src/links/backlinks.js';

test('conflict copies are told from notes by their names', () => {
  const table = [
    ['Plan (conflict 2026-03-03 0905).md', true],
    ['work/Plan (conflict 2026-03-03 0905)-12.md', true],
    ['Plan (conflict 2026-03-03 905).md', false],
    ['Plan (conflict notes).md', false],
    ['Plan.conflict-0123456789ab.md', true],
    ['a/Plan.conflict-0123456789AB-0123456789abcdef0123456789abcdef.md', true],
    ['Plan.conflict-0123456789a.md', false],
    ['Plan.conflict-.md', false],
    ['.conflict-0123456789ab.md', false],
    ['Conflict resolution.md', false],
    ['conflict-0123456789ab/Plan.md', false],
  ];
  for (const [path, expected] of table) assert.equal(isConflictCopy(path), expected, path);
});

test('a hit shows its title once and its headings below it', () => {
  const table = [
    [{ title: 'Plan', context: { chain: ['Plan'] } }, null],
    [{ title: 'Plan', context: { chain: ['Plan', 'Week one'] } }, 'Week one'],
    [{ title: 'Plan', context: { chain: ['Goals', 'Plan'] } }, 'Goals › Plan'],
    [{ title: 'Plan', context: null }, null],
  ];
  for (const [hit, expected] of table) assert.equal(whereText(hit), expected, JSON.stringify(hit));
});

test('the listed hits leave out conflict copies and keep the reply order', () => {
  const hits = [{ rel_path: 'Plan (conflict 2026-03-03 0905).md' }, { rel_path: 'Plan.md' }, { rel_path: 'B.md' }];
  assert.deepEqual(shownHits(hits).map((x) => x.rel_path), ['Plan.md', 'B.md']);
});
