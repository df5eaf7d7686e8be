// When the next task reminder is due and what it says. Pure: the clock, the offset and the agenda
// come in as values, so the timing rules are tested without a page.

const MINUTE = 60_000;
const DAY = 86_400_000;

// Minutes after midnight of a strict "HH:MM", or null.
export function minutesOfTime(text) {
  const m = /^(\d\d):(\d\d)$/.exec(String(text ?? ''));
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  return hour < 24 && minute < 60 ? hour * 60 + minute : null;
}

// The time of day reminders come at, or null when they are off: the chosen time, else the start of
// the day the core answers as the default.
export function reminderTime(settings) {
  if (!settings?.enabled) return null;
  return minutesOfTime(settings.time_of_day) ?? minutesOfTime(settings.default_time_of_day);
}

const isoDay = (localMs) => new Date(localMs).toISOString().slice(0, 10);

// The next reminder as {at, day}: `at` the UTC instant (ms) to raise it, `day` the local date it is
// for. `now` is UTC ms, `offset` the minutes local time is ahead of UTC, `minutes` the chosen minute
// of the day. Within the chosen minute itself it is due at once, unless `shownDays` (a set of local
// dates) already holds today; a minute already past waits for tomorrow.
export function nextReminder(now, offset, minutes, shownDays = new Set()) {
  const local = now + offset * MINUTE;
  let start = Math.floor(local / DAY) * DAY;
  let target = start + minutes * MINUTE;
  if (local >= target + MINUTE || shownDays.has(isoDay(start))) {
    start += DAY;
    target = start + minutes * MINUTE;
  }
  return { at: Math.max(now, target - offset * MINUTE), day: isoDay(start) };
}

const OPEN = new Set(['todo', 'now']);

// The open tasks due on the agenda's today, in the agenda's order: {count, first} with the first
// three texts.
export function dueToday(agenda) {
  const today = agenda?.day?.today;
  const bucket = (agenda?.buckets || []).find((b) => b.kind === 'today');
  const rows = bucket ? [...bucket.rows, ...(bucket.days || []).flatMap((d) => d.rows)] : [];
  const due = rows.filter((row) => OPEN.has(row.state) && row.due === today);
  return { count: due.length, first: due.slice(0, 3).map((row) => (row.display_content ?? row.content ?? '').trim()) };
}

// The notification's title and body for what is due, or null when nothing is.
export function reminderText({ count, first }) {
  if (!count) return null;
  const title = count === 1 ? '1 task due today' : `${count} tasks due today`;
  const more = count > first.length ? [`and ${count - first.length} more`] : [];
  return { title, body: [...first.map((text) => `• ${text}`), ...more].join('\n') };
}
