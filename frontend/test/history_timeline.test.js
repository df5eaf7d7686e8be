import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  appendRows, diffModel, durationLabel, failureText, foldContext, groupTimeline, restoreAllSummary, restoreTargets, runSpan,
  sittingLabel,
} from '../src/history/timeline.js';

// A timeline row as the core writes it, reduced to what the grouping reads.
function row(id, group, run, band, sitting = null) {
  return { id, group, run, band_spec: { kind: band }, sitting_spec: sitting, class: 'save' };
}

test('rows gather into bands, groups and runs in the order the core gave them', () => {
  const sitting = { kind: 'lasted', ms: 120000 };
  const rows = [
    row('r6', 'g2', 'r5', 'just_now', sitting),
    row('r5', 'g2', 'r5', 'just_now', sitting),
    row('r4', 'g2', 'r3', 'just_now', sitting),
    row('r3', 'g2', 'r3', 'just_now', sitting),
    row('r2', 'g1', 'r2', 'just_now'),
    row('r1', 'g0', 'r1', 'older'),
  ];
  const bands = groupTimeline(rows);
  assert.deepEqual(bands.map((b) => b.band), ['just_now', 'older']);
  assert.deepEqual(bands[0].groups.map((g) => g.key), ['g2', 'g1']);
  assert.deepEqual(bands[0].groups[0].sitting, sitting);
  assert.deepEqual(bands[0].groups[0].runs.map((r) => r.rows.map((x) => x.id)), [['r6', 'r5'], ['r4', 'r3']]);
  assert.deepEqual(bands[1].groups.map((g) => g.runs.map((r) => r.key)), [['r1']]);
  // A folded run stands for the span from its oldest row to its newest.
  const span = runSpan(bands[0].groups[0].runs[1]);
  assert.equal(span.revision.id, 'r4');
  assert.equal(span.anchor.id, 'r3');
});

test('a group that comes back after another is a group of its own, and one band holds on across groups', () => {
  const bands = groupTimeline([
    row('c', 'a', 'c', 'last_week'), row('b', 'b', 'b', 'last_week'), row('a', 'a', 'a', 'last_week'),
  ]);
  assert.equal(bands.length, 1);
  assert.deepEqual(bands[0].groups.map((g) => g.key), ['a', 'b', 'a']);
});

test('a later page is added after the shown rows without repeating any', () => {
  const first = [row('r3', 'g', 'r3', 'older'), row('r2', 'g', 'r2', 'older')];
  const merged = appendRows(first, [row('r2', 'g', 'r2', 'older'), row('r1', 'f', 'r1', 'older')]);
  assert.deepEqual(merged.map((r) => r.id), ['r3', 'r2', 'r1']);
  assert.deepEqual(appendRows([], null), []);
});

test('sittings read as a duration or as the span they covered', () => {
  const cases = [
    [0, 'under a minute'], [59999, 'under a minute'], [60000, '1 min'], [59 * 60000, '59 min'],
    [3600000, '1 h'], [3600000 + 5 * 60000, '1 h 5 min'],
  ];
  for (const [ms, words] of cases) assert.equal(durationLabel(ms), words, `${ms} ms`);
  assert.equal(sittingLabel({ kind: 'lasted', ms: 720000 }, String), 'a sitting of 12 min');
  assert.equal(sittingLabel({ kind: 'spanned', from_ms: 1, to_ms: 2 }, (t) => `t${t}`), 't1 – t2');
  assert.equal(sittingLabel(null, String), null);
});

test('a diff reply becomes numbered lines with its emphasised words and counts', () => {
  const reply = {
    kind: 'changed',
    hunks: [
      { kind: 'context', lines: [{ old_line: 1, new_line: 1, runs: [{ text: 'same', emphasis: false }] }] },
      { kind: 'removed', lines: [{ old_line: 2, new_line: null, runs: [{ text: 'the ', emphasis: false }, { text: 'quick ', emphasis: true }] }] },
      { kind: 'added', lines: [
        { old_line: null, new_line: 2, runs: [{ text: 'the ', emphasis: false }, { text: 'slow ', emphasis: true }] },
        { old_line: null, new_line: 3, runs: [{ text: 'more', emphasis: false }] },
      ] },
    ],
  };
  const model = diffModel(reply);
  assert.equal(model.note, null);
  assert.equal(model.added, 2);
  assert.equal(model.removed, 1);
  assert.deepEqual(model.lines.map((l) => [l.kind, l.oldLine, l.newLine]),
    [['context', 1, 1], ['removed', 2, null], ['added', null, 2], ['added', null, 3]]);
  assert.deepEqual(model.lines[1].runs, reply.hunks[1].lines[0].runs);
});

test('replies without changes say why', () => {
  const cases = [
    [{ kind: 'identical', hunks: [] }, /No line changed/],
    [{ kind: 'origin', hunks: [] }, /empty note/],
    [{ kind: 'origin', hunks: [{ kind: 'added', lines: [{ old_line: null, new_line: 1, runs: [] }] }] }, /every line was added/],
    [{ kind: 'unreadable' }, /not UTF-8/],
    [{ kind: 'missing' }, /not held/],
    [{ kind: 'later' }, /Unknown answer: later/],
  ];
  for (const [reply, words] of cases) assert.match(diffModel(reply).note, words, reply.kind);
  assert.equal(diffModel({ kind: 'missing' }).lines.length, 0);
});

test('restore all puts every deleted note back at its last path and sums up what happened', () => {
  const deleted = [{ id: 'aa', path: 'x/a.md', retired_at_ms: 2, revisions: 3 }, { id: 'bb', path: 'b.md', retired_at_ms: 1, revisions: 1 }];
  assert.deepEqual(restoreTargets(deleted), [{ page_id: 'aa', rel_path: 'x/a.md' }, { page_id: 'bb', rel_path: 'b.md' }]);
  assert.equal(restoreAllSummary({ restored: 1, occupied: [], failed: [] }), 'Restored 1 note.');
  assert.equal(
    restoreAllSummary({
      restored: 0,
      occupied: ['b.md'],
      failed: [{ rel_path: 'x/a.md', reason_spec: { kind: 'Io', detail: 'no such revision: aa', failure: true } }],
    }),
    'Restored 0 notes. A note already exists at b.md. Not restored: x/a.md (Io: no such revision: aa).');
  assert.equal(failureText({ kind: 'StaleWrite', failure: false }), 'StaleWrite');
  assert.equal(failureText(null), 'unknown failure');
});

test('long unchanged stretches fold, keeping three lines beside each change', () => {
  const context = (n) => ({ kind: 'context', oldLine: n, newLine: n });
  const lines = [];
  for (let n = 1; n <= 10; n++) lines.push(context(n));
  lines.push({ kind: 'added', oldLine: null, newLine: 11 });
  for (let n = 11; n <= 18; n++) lines.push(context(n));
  lines.push({ kind: 'removed', oldLine: 19, newLine: null });
  lines.push(context(20), context(21), context(22), context(23), context(24));
  const shown = foldContext(lines);
  const words = shown.map((l) => (l.kind === 'fold' ? `fold ${l.lines[0].oldLine}-${l.lines.at(-1).oldLine}` : `${l.kind} ${l.oldLine ?? l.newLine}`));
  assert.deepEqual(words, [
    'fold 1-7', 'context 8', 'context 9', 'context 10', 'added 11',
    'context 11', 'context 12', 'context 13', 'fold 14-15', 'context 16', 'context 17', 'context 18', 'removed 19',
    'context 20', 'context 21', 'context 22', 'fold 23-24',
  ]);
  // A stretch that would hide a single line stays whole; a diff of no change is the text and never folds.
  const near = [context(1), context(2), context(3), context(4), { kind: 'added', oldLine: null, newLine: 5 }];
  assert.deepEqual(foldContext(near), near);
  const same = [context(1), context(2), context(3), context(4), context(5), context(6), context(7), context(8)];
  assert.deepEqual(foldContext(same), same);
});
