import assert from 'node:assert/strict';
import { test } from 'node:test';

process.env.TZ = 'UTC';
const { calendarDayText, dayText, momentText, setDateLocale, timeText } = await import('../src/dates/dates.js');

const NOW = Date.UTC(2026, 11, 19, 15, 30); // Saturday 19 December 2026, 15:30 UTC
const MIN = 60_000;

test('a recent moment is relative, an older one a date and time in the language\'s own form', () => {
  const cases = [
    [NOW - 20_000, 'en-GB', 'now'],
    [NOW - 5 * MIN, 'en-GB', '5 minutes ago'],
    [NOW - 59 * MIN, 'de', 'vor 59 Minuten'],
    [Date.UTC(2026, 11, 19, 9, 5), 'en-GB', 'today, 09:05'],
    [Date.UTC(2026, 11, 18, 23, 50), 'en-GB', 'yesterday, 23:50'],
    [Date.UTC(2026, 11, 18, 23, 50), 'en-US', 'yesterday, 11:50 PM'],
    [Date.UTC(2026, 11, 17, 8, 0), 'en-GB', '17 Dec 2026, 08:00'],
    [Date.UTC(2026, 11, 17, 8, 0), 'de', '17.12.2026, 08:00'],
    // A moment ahead of the clock (another device's) is never "in 3 minutes".
    [NOW + 3 * MIN, 'en-GB', 'today, 15:33'],
    [NOW + 2 * 24 * 60 * MIN, 'en-GB', '21 Dec 2026, 15:30'],
    [Number.NaN, 'en-GB', ''],
  ];
  for (const [ms, locale, want] of cases) {
    assert.equal(momentText(ms, { now: NOW, locale }).replace(/\u202f/g, ' '), want, `${ms} ${locale}`);
  }
});

test('a day is named when it is near and written in the language\'s order otherwise', () => {
  const cases = [
    ['2026-12-19', 'en-GB', 'today'],
    ['2026-12-18', 'en-GB', 'yesterday'],
    ['2026-12-20', 'de', 'morgen'],
    ['2026-12-01', 'en-GB', '1 Dec 2026'],
    ['2026-12-01', 'de', '01.12.2026'],
    ['2026-02-30', 'en-GB', '2026-02-30'],
    ['Inbox', 'en-GB', 'Inbox'],
  ];
  for (const [iso, locale, want] of cases) assert.equal(dayText(iso, { now: NOW, locale }), want, `${iso} ${locale}`);
  // Beside a day's name the date itself is written out, today's too.
  assert.equal(calendarDayText('2026-12-19', { locale: 'en-GB' }), '19 Dec 2026');
  assert.equal(calendarDayText('2026-13-01', { locale: 'en-GB' }), '2026-13-01');
});

test('the interface language set once is what every view writes in', () => {
  setDateLocale('de');
  assert.equal(timeText(Date.UTC(2026, 11, 17, 8, 0)), '08:00');
  assert.equal(momentText(Date.UTC(2026, 11, 17, 8, 0), { now: NOW }), '17.12.2026, 08:00');
  // A tag Intl cannot take leaves the runtime's own language rather than failing every view.
  setDateLocale('not a tag!');
  assert.equal(typeof momentText(NOW, { now: NOW }), 'string');
  setDateLocale(undefined);
});
