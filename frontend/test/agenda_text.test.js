import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  badgeView, bucketSections, changesDates, dateChangeArgs, dayLabelText, isStale, moveDueRows, msUntil, reasonText,
  ruleSummary, shownRowCount, undoRows, utcOffsetMinutes,
} from '../src/tasks/agenda_text.js';

test('day labels read as words', () => {
  const cases = [
    [{ kind: 'today' }, 'Today'],
    [{ kind: 'tomorrow' }, 'Tomorrow'],
    [{ kind: 'weekday', weekday: 'fri' }, 'Friday'],
    [{ kind: 'in_days', days: 7 }, 'in 7 days'],
    [{ kind: 'yesterday' }, 'Yesterday'],
    [{ kind: 'days_ago', days: 2 }, '2 days ago'],
  ];
  for (const [label, text] of cases) assert.equal(dayLabelText(label), text, JSON.stringify(label));
});

test('badges read as words with their tone', () => {
  const cases = [
    [{ kind: 'overdue', days: 1 }, '1 day overdue', 'warn'],
    [{ kind: 'overdue', days: 3 }, '3 days overdue', 'warn'],
    [{ kind: 'due_today' }, 'due today', 'warn'],
    [{ kind: 'due_tomorrow' }, 'due tomorrow', 'plain'],
    [{ kind: 'due_days_ago', days: 3 }, 'due 3 days ago', 'plain'],
    [{ kind: 'due_in_days', days: 5 }, 'due in 5 days', 'plain'],
    [{ kind: 'starts', day: { kind: 'tomorrow' } }, 'starts tomorrow', 'plain'],
    [{ kind: 'starts', day: { kind: 'weekday', weekday: 'wed' } }, 'starts Wednesday', 'plain'],
    [{ kind: 'starts', day: { kind: 'days_ago', days: 4 } }, 'started 4 days ago', 'plain'],
    [{ kind: 'repeats' }, 'repeats', 'plain'],
    [{ kind: 'wont_repeat', cause: 'bound_spent' }, "won't repeat: its repetitions are used up", 'conflict'],
    [{ kind: 'done', day: { kind: 'yesterday' } }, 'done yesterday', 'done'],
    [{ kind: 'cancelled', day: { kind: 'in_days', days: 9 } }, 'cancelled in 9 days', 'done'],
    [{ kind: 'estimate', hours: 1, minutes: 35 }, '1 h 35 min', 'plain'],
    [{ kind: 'estimate', hours: 2, minutes: 0 }, '2 h', 'plain'],
    [{ kind: 'estimate', hours: 0, minutes: 0 }, '0 min', 'plain'],
    [{ kind: 'completed_and_cancelled' }, 'both done and cancelled', 'conflict'],
    [{ kind: 'completion_conflict' }, 'two different done dates', 'conflict'],
  ];
  for (const [badge, text, tone] of cases) assert.deepEqual(badgeView(badge), { text, tone }, JSON.stringify(badge));
});

test('a bucket shows its undated rows first, then one section per day', () => {
  const bucket = {
    rows: [{ seq: 1 }],
    days: [
      { date: '2026-12-19', label_spec: { kind: 'tomorrow' }, rows: [{ seq: 2 }, { seq: 3 }] },
      { date: '2026-12-30', label_spec: { kind: 'in_days', days: 12 }, rows: [{ seq: 4 }] },
    ],
  };
  assert.deepEqual(bucketSections(bucket).map((s) => [s.heading, s.date, s.rows.map((r) => r.seq)]), [
    [null, null, [1]], ['Tomorrow', '2026-12-19', [2, 3]], ['in 12 days', '2026-12-30', [4]],
  ]);
  assert.equal(shownRowCount(bucket), 4);
  assert.deepEqual(bucketSections({ rows: [], days: [] }), []);
});

const row = {
  rel_path: 'a.md', seq: 3, page_hash: 'h1', scheduled: '2026-12-01', due: '2026-12-18', done: null, cancelled: null,
  editable_dates: ['scheduled', 'due'],
};

test('a date change names what the row showed and what is wanted', () => {
  const args = dateChangeArgs('v', row, { scheduled: '', due: ' 2026-12-24 ', done: '2026-12-18' });
  assert.deepEqual(args, {
    vaultId: 'v', relPath: 'a.md', seq: 3, expectedPageHash: 'h1',
    fromScheduled: '2026-12-01', toScheduled: null,
    fromDue: '2026-12-18', toDue: '2026-12-24',
    fromDone: null, toDone: null, // not editable for an open task: kept as shown
    fromCancelled: null, toCancelled: null,
  });
  assert.equal(changesDates(args), true);
  assert.equal(changesDates(dateChangeArgs('v', row, { due: '2026-12-18' })), false);
  // Text that is no date goes to the core as typed, which refuses it in its own words.
  assert.equal(dateChangeArgs('v', row, { due: '2026-1-2' }).toDue, '2026-1-2');
});

test('moving due dates leaves out rows without one and rows already due that day', () => {
  const rows = [row, { ...row, seq: 4, due: null }, { ...row, seq: 5, due: '2026-12-20' }, { ...row, seq: 6, due: '2026-12-10', page_hash: 'h1' }];
  const changes = moveDueRows(rows, '2026-12-20');
  assert.deepEqual(changes.map((c) => [c.seq, c.from_due, c.to_due, c.from_scheduled, c.to_scheduled, c.expected_page_hash]), [
    [3, '2026-12-18', '2026-12-20', '2026-12-01', '2026-12-01', 'h1'],
    [6, '2026-12-10', '2026-12-20', '2026-12-01', '2026-12-01', 'h1'],
  ]);
});

test('the undo of a bulk change puts back the prior dates against the hash each page was left with', () => {
  const sent = moveDueRows([row, { ...row, seq: 6, due: '2026-12-10' }, { ...row, rel_path: 'b.md', seq: 0, page_hash: 'b1' }], '2026-12-20');
  const prior = [
    { rel_path: 'a.md', seq: 3, scheduled: '2026-12-01', due: '2026-12-18', done: null, cancelled: null, page_hash: 'h2' },
    { rel_path: 'a.md', seq: 6, scheduled: '2026-12-01', due: '2026-12-10', done: null, cancelled: null, page_hash: 'h3' },
    { rel_path: 'b.md', seq: 0, scheduled: '2026-12-01', due: '2026-12-18', done: null, cancelled: null, page_hash: 'b2' },
  ];
  const back = undoRows(sent, prior);
  const pick = (r) => [r.rel_path, r.seq, r.from_due, r.to_due, r.from_scheduled, r.to_scheduled, r.expected_page_hash];
  assert.deepEqual(back.map(pick).sort(), [
    ['a.md', 3, '2026-12-20', '2026-12-18', '2026-12-01', '2026-12-01', 'h3'],
    ['a.md', 6, '2026-12-20', '2026-12-10', '2026-12-01', '2026-12-01', 'h3'],
    ['b.md', 0, '2026-12-20', '2026-12-18', '2026-12-01', '2026-12-01', 'b2'],
  ]);
  // A row the core left unchanged (not in prior) is not undone.
  assert.deepEqual(undoRows(sent, prior.slice(2)).map((r) => r.rel_path), ['b.md']);
});

test('only refusals about an older list or page ask for a reload', () => {
  assert.equal(isStale({ kind: 'TaskListStale', message: 'a.md changed since this list was loaded' }), true);
  assert.equal(isStale({ kind: 'StaleWrite', message: 'x' }), true);
  for (const err of [{ kind: 'InvalidPath', message: 'x' }, null, 'TaskListStale', new Error('TaskListStale')]) {
    assert.equal(isStale(err), false, JSON.stringify(err));
  }
});

test('the wait until the agenda day changes reads the core\'s local time with its offset', () => {
  const now = Date.parse('2026-03-10T01:30:00Z');
  assert.equal(msUntil('2026-03-10T04:00:00+01:00', now), 90 * 60 * 1000);
  assert.equal(msUntil('2026-03-10T04:00:00-01:30', now), 240 * 60 * 1000);
  assert.equal(msUntil('2026-03-09T00:00:00+00:00', now), 0);
  assert.equal(msUntil('not a time', now), null);
});

test('the offset is minutes east of UTC', () => {
  assert.equal(utcOffsetMinutes({ getTimezoneOffset: () => -60 }), 60);
  assert.equal(utcOffsetMinutes({ getTimezoneOffset: () => 300 }), -300);
});

test('rule previews read as words', () => {
  const parts = (over) => ({ count: 1, unit: 'weeks', spec: { kind: 'bare' }, when_done: false, bound: null, ...over });
  const cases = [
    [{ parts: parts(), next: '2026-12-25', cause: null }, 'every week; next on 2026-12-25'],
    [{ parts: parts({ count: 2, spec: { kind: 'weekdays', days: [0, 2] } }), next: null, cause: 'no_date' },
      'every 2 weeks on Mon, Wed; no next date: the task has no date to repeat from'],
    [{ parts: parts({ unit: 'months', spec: { kind: 'last_day' }, when_done: true, bound: { kind: 'times', times: 3 } }), next: null, cause: null },
      'every month on the last day, counted from completion, 3 times'],
    [{ parts: parts({ unit: 'years', spec: { kind: 'yearday', month: 3, day: 9 }, bound: { kind: 'until', date: '2030-01-01' } }), next: null, cause: 'past_until' },
      'every year on 3/9, until 2030-01-01; no next date: its end date has passed'],
  ];
  for (const [preview, text] of cases) assert.equal(ruleSummary(preview), text);
  assert.match(ruleSummary({ parts: null, next: null, cause: 'unparseable', when_done: false }), /^Not a rule/);
});

test('a bulk row\'s refusal shows the first text the core gave', () => {
  assert.equal(reasonText({ kind: 'Io', message: 'No such file or directory' }), 'No such file or directory');
  assert.equal(reasonText({ kind: 'NotFound', path: '' }), 'NotFound');
});
