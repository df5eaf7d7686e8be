// The one way the window writes a date or a time: in the interface language through Intl, and
// relative ("just now", "5 minutes ago", "yesterday, 14:05") while it is recent. Every view that shows
// a moment or a day goes through here, so no two views write the same time differently.
//
// Pure functions of their arguments (the clock and the language are passed in or set once), so node
// can test them.

let current; // the interface language's tag; undefined is the runtime's own

// The interface language as the core resolved it ("de", "en"…); an unknown tag keeps the runtime's.
export function setDateLocale(tag) {
  try {
    current = tag ? Intl.getCanonicalLocales(tag)[0] : undefined;
  } catch (_) {
    current = undefined;
  }
}

const formats = new Map();
function format(locale, kind) {
  const key = `${locale ?? ''}\u0000${kind}`;
  if (!formats.has(key)) {
    const options = {
      moment: { dateStyle: 'medium', timeStyle: 'short' },
      day: { dateStyle: 'medium' },
      time: { timeStyle: 'short' },
    }[kind];
    formats.set(key, kind === 'relative'
      ? new Intl.RelativeTimeFormat(locale, { numeric: 'auto' })
      : new Intl.DateTimeFormat(locale, options));
  }
  return formats.get(key);
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;

// Whole local days from `from` to `to` (both Dates), counting calendar days rather than 24-hour spans.
function dayDistance(from, to) {
  const a = Date.UTC(from.getFullYear(), from.getMonth(), from.getDate());
  const b = Date.UTC(to.getFullYear(), to.getMonth(), to.getDate());
  return Math.round((b - a) / (24 * HOUR));
}

// A moment (milliseconds since the epoch).
export function momentText(ms, { now = Date.now(), locale = current } = {}) {
  if (!Number.isFinite(ms)) return '';
  const ago = now - ms;
  const relative = format(locale, 'relative');
  if (ago >= 0 && ago < MINUTE) return relative.format(0, 'second');
  if (ago >= 0 && ago < HOUR) return relative.format(-Math.floor(ago / MINUTE), 'minute');
  const days = dayDistance(new Date(ms), new Date(now));
  const time = format(locale, 'time').format(ms);
  if (days === 0 || days === 1) return `${relative.format(-days, 'day')}, ${time}`;
  return format(locale, 'moment').format(ms);
}

// A time of day alone, for rows already grouped under their day.
export function timeText(ms, { locale = current } = {}) {
  return Number.isFinite(ms) ? format(locale, 'time').format(ms) : '';
}

// A calendar day written "YYYY-MM-DD" (as notes and the core name days): today, yesterday and
// tomorrow by name, another day in the language's own order. Text that is no such day stays as it is.
export function dayText(iso, { now = Date.now(), locale = current } = {}) {
  const day = localDay(iso);
  if (!day) return String(iso);
  const days = dayDistance(new Date(now), day);
  if (Math.abs(days) <= 1) return format(locale, 'relative').format(days, 'day');
  return format(locale, 'day').format(day);
}

// The same day always written out, where its name ("Today", "Friday") stands beside it already.
export function calendarDayText(iso, { locale = current } = {}) {
  const day = localDay(iso);
  return day ? format(locale, 'day').format(day) : String(iso);
}

// "YYYY-MM-DD" as that day's local midnight, or null for text that is no such day.
function localDay(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso));
  if (!m) return null;
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return day.getMonth() === Number(m[2]) - 1 ? day : null;
}
