import assert from 'node:assert/strict';
import { test } from 'node:test';

import { dueToday, minutesOfTime, nextReminder, reminderText, reminderTime } from '../src/reminders/reminder_time.js';

const utc = (text) => Date.parse(`${text}Z`);

test('times of day are strict HH:MM; reminders off have no time', () => {
  const cases = [['06:00', 360], ['23:59', 1439], ['00:00', 0], ['6:00', null], ['06:00:00', null], ['24:00', null], ['12:60', null], [null, null]];
  for (const [text, minutes] of cases) assert.equal(minutesOfTime(text), minutes, String(text));
  const settings = [
    [{ enabled: false, time_of_day: '07:15', default_time_of_day: '05:00' }, null],
    [{ enabled: true, time_of_day: '07:15', default_time_of_day: '05:00' }, 435],
    [{ enabled: true, time_of_day: null, default_time_of_day: '05:30' }, 330],
    [null, null],
  ];
  for (const [s, minutes] of settings) assert.equal(reminderTime(s), minutes, JSON.stringify(s));
});

test('the next reminder is the next chosen minute in local time, once a day', () => {
  const cases = [
    // [now (UTC), offset, minutes, days already reminded, at (UTC), local day]
    ['2026-12-20T06:00:10', 0, 6 * 60 + 1, [], '2026-12-20T06:01:00', '2026-12-20'],
    ['2026-12-20T06:01:30', 0, 6 * 60 + 1, [], '2026-12-20T06:01:30', '2026-12-20'],
    ['2026-12-20T06:02:00', 0, 6 * 60 + 1, [], '2026-12-21T06:01:00', '2026-12-21'],
    ['2026-12-20T05:00:00', 0, 6 * 60 + 1, ['2026-12-20'], '2026-12-21T06:01:00', '2026-12-21'],
    // An hour east of UTC: 07:00 local is 06:00 UTC.
    ['2026-12-20T05:30:00', 60, 7 * 60, [], '2026-12-20T06:00:00', '2026-12-20'],
    // Local day already the 21st while UTC is still the 20th.
    ['2026-12-20T23:30:00', 120, 8 * 60, [], '2026-12-21T06:00:00', '2026-12-21'],
    // West of UTC, the local day is still the 19th.
    ['2026-12-20T02:00:00', -300, 22 * 60, [], '2026-12-20T03:00:00', '2026-12-19'],
  ];
  for (const [now, offset, minutes, shown, at, day] of cases) {
    const next = nextReminder(utc(now), offset, minutes, new Set(shown));
    assert.deepEqual(next, { at: utc(at), day }, `${now} ${offset}`);
  }
});

test('the reminder counts the open tasks due today and names the first three', () => {
  const row = (content, state, due) => ({ content, display_content: content, state, due });
  const agenda = {
    day: { today: '2026-12-20' },
    buckets: [
      { kind: 'overdue', rows: [row('Old', 'todo', '2026-12-01')], days: [] },
      { kind: 'today', days: [], rows: [row('Pay rent', 'todo', '2026-12-20'), row('Call Ana', 'now', '2026-12-20'),
        row('Done one', 'done', '2026-12-20'), row('Starts today', 'todo', null), row('Water plants', 'todo', '2026-12-20'),
        row('Book train', 'todo', '2026-12-20')] },
    ],
  };
  const due = dueToday(agenda);
  assert.deepEqual(due, { count: 4, first: ['Pay rent', 'Call Ana', 'Water plants'] });
  assert.deepEqual(reminderText(due), { title: '4 tasks due today', body: '• Pay rent\n• Call Ana\n• Water plants\nand 1 more' });
  assert.deepEqual(reminderText({ count: 1, first: ['Pay rent'] }), { title: '1 task due today', body: '• Pay rent' });
  assert.equal(reminderText(dueToday({ day: { today: '2026-12-20' }, buckets: [] })), null);
});
