// The words the task views show for what the core answers: day labels, badges, bucket and group
// titles, rule previews, and the arguments of the task commands built from a listed row. No page or
// bridge access here, so the rules can be tested on their own.

const WEEKDAYS = { mon: 'Monday', tue: 'Tuesday', wed: 'Wednesday', thu: 'Thursday', fri: 'Friday', sat: 'Saturday', sun: 'Sunday' };
const SHORT_WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

export const BUCKET_TITLES = {
  overdue: 'Overdue',
  today: 'Today',
  upcoming: 'Upcoming',
  undated: 'Undated',
  done: 'Done',
  cancelled: 'Cancelled',
};

export const STATE_TITLES = { now: 'Doing now', todo: 'To do', done: 'Done', cancelled: 'Cancelled' };

// The mark a task line carries for its state, as the checkbox shows it.
export const STATE_MARKS = { todo: ' ', now: '/', done: 'x', cancelled: '-' };

const REFUSALS = {
  unparseable: 'the rule cannot be read',
  no_date: 'the task has no date to repeat from',
  no_effective_date: 'the task has no date the rule can start from',
  bound_spent: 'its repetitions are used up',
  past_until: 'its end date has passed',
  domain_edge: 'the next date is out of range',
};

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// "Today", "Tomorrow", "Friday", "in 9 days", "Yesterday", "3 days ago".
export function dayLabelText(label) {
  switch (label && label.kind) {
    case 'today': return 'Today';
    case 'tomorrow': return 'Tomorrow';
    case 'weekday': return WEEKDAYS[label.weekday] || label.weekday;
    case 'in_days': return `in ${plural(label.days, 'day')}`;
    case 'yesterday': return 'Yesterday';
    case 'days_ago': return plural(label.days, 'day') + ' ago';
    default: return '';
  }
}

// A day label inside a sentence: "starts today", "starts Friday", "done 3 days ago".
function inSentence(label) {
  const text = dayLabelText(label);
  const relative = label && ['today', 'tomorrow', 'yesterday'].includes(label.kind);
  return relative ? text.toLowerCase() : text;
}

export function refusalText(cause) {
  return REFUSALS[cause] || cause;
}

// One badge as {text, tone}; tone picks its colour (warn, done, conflict or plain).
export function badgeView(badge) {
  switch (badge.kind) {
    case 'overdue': return { text: `${plural(badge.days, 'day')} overdue`, tone: 'warn' };
    case 'due_today': return { text: 'due today', tone: 'warn' };
    case 'due_tomorrow': return { text: 'due tomorrow', tone: 'plain' };
    case 'due_days_ago': return { text: `due ${plural(badge.days, 'day')} ago`, tone: 'plain' };
    case 'due_in_days': return { text: `due in ${plural(badge.days, 'day')}`, tone: 'plain' };
    case 'starts': {
      const past = badge.day && (badge.day.kind === 'yesterday' || badge.day.kind === 'days_ago');
      return { text: `${past ? 'started' : 'starts'} ${inSentence(badge.day)}`, tone: 'plain' };
    }
    case 'repeats': return { text: 'repeats', tone: 'plain' };
    case 'wont_repeat': return { text: `won't repeat: ${refusalText(badge.cause)}`, tone: 'conflict' };
    case 'done': return { text: `done ${inSentence(badge.day)}`, tone: 'done' };
    case 'cancelled': return { text: `cancelled ${inSentence(badge.day)}`, tone: 'done' };
    case 'estimate': {
      const parts = [];
      if (badge.hours) parts.push(`${badge.hours} h`);
      if (badge.minutes || !badge.hours) parts.push(`${badge.minutes} min`);
      return { text: parts.join(' '), tone: 'plain' };
    }
    case 'completed_and_cancelled': return { text: 'both done and cancelled', tone: 'conflict' };
    case 'completion_conflict': return { text: 'two different done dates', tone: 'conflict' };
    case 'cancellation_conflict': return { text: 'two different cancelled dates', tone: 'conflict' };
    default: return { text: badge.kind, tone: 'plain' };
  }
}

// The sections of one agenda bucket in display order: the rows without a day first, then one
// section per upcoming day with its heading.
export function bucketSections(bucket) {
  const sections = [];
  if (bucket.rows.length) sections.push({ heading: null, date: null, rows: bucket.rows });
  for (const day of bucket.days) {
    sections.push({ heading: dayLabelText(day.label_spec), date: day.date, rows: day.rows });
  }
  return sections;
}

// How many rows a bucket shows, counting the day groups' rows too.
export function shownRowCount(bucket) {
  return bucket.rows.length + bucket.days.reduce((n, day) => n + day.rows.length, 0);
}

// The offset of the page's local time from UTC, minutes east, as the task commands take it.
export function utcOffsetMinutes(date = new Date()) {
  return -date.getTimezoneOffset();
}

// Milliseconds until the agenda's day changes (never negative); null when the core's text does not read.
export function msUntil(boundary, now = Date.now()) {
  const at = Date.parse(boundary);
  if (Number.isNaN(at)) return null;
  return Math.max(0, at - now);
}

export const DATE_KINDS = ['scheduled', 'due', 'done', 'cancelled'];
export const DATE_TITLES = { scheduled: 'Starts', due: 'Due', done: 'Done on', cancelled: 'Cancelled on' };

const cap = (s) => s[0].toUpperCase() + s.slice(1);

// The arguments of `set_task_dates` that move a listed row from the dates it showed to `wanted`
// ({kind: "YYYY-MM-DD" or ""}). Kinds the row may not edit keep what it showed; an empty text
// clears the date. Text is passed as typed: the core refuses a date that is not YYYY-MM-DD.
export function dateChangeArgs(vaultId, row, wanted) {
  const args = { vaultId, relPath: row.rel_path, seq: row.seq, expectedPageHash: row.page_hash };
  const editable = new Set(row.editable_dates || DATE_KINDS);
  for (const kind of DATE_KINDS) {
    const from = row[kind] ?? null;
    args[`from${cap(kind)}`] = from;
    let to = from;
    if (editable.has(kind) && Object.hasOwn(wanted, kind)) {
      const text = (wanted[kind] ?? '').trim();
      to = text === '' ? null : text;
    }
    args[`to${cap(kind)}`] = to;
  }
  return args;
}

// Whether a change asks for anything the row does not already show.
export function changesDates(args) {
  return DATE_KINDS.some((kind) => args[`from${cap(kind)}`] !== args[`to${cap(kind)}`]);
}

// The rows of a bulk date change moving every listed row's due date to `day`, for
// `set_task_dates_bulk`; rows without a due date are left out.
export function moveDueRows(rows, day) {
  return rows.filter((row) => row.due && row.due !== day).map((row) => ({
    rel_path: row.rel_path,
    seq: row.seq,
    from_scheduled: row.scheduled ?? null,
    from_due: row.due,
    from_done: row.done ?? null,
    from_cancelled: row.cancelled ?? null,
    to_scheduled: row.scheduled ?? null,
    to_due: day,
    to_done: row.done ?? null,
    to_cancelled: row.cancelled ?? null,
    expected_page_hash: row.page_hash,
  }));
}

// The rows that put back what a bulk date change replaced, from its reply's `prior` list and the
// rows that were sent: each line goes from the dates it was given to the dates it had, checked
// against the hash the change left. Prior entries are in request order, one per changed row.
export function undoRows(sent, prior) {
  const byTask = new Map(sent.map((row) => [`${row.rel_path}\u0000${row.seq}`, row]));
  // A page changed by several rows must be checked against the hash left by its last row.
  const lastHash = new Map();
  for (const p of prior) lastHash.set(p.rel_path, p.page_hash);
  const out = [];
  for (const p of [...prior].reverse()) {
    const row = byTask.get(`${p.rel_path}\u0000${p.seq}`);
    if (!row) continue;
    out.push({
      rel_path: p.rel_path,
      seq: p.seq,
      from_scheduled: row.to_scheduled,
      from_due: row.to_due,
      from_done: row.to_done,
      from_cancelled: row.to_cancelled,
      to_scheduled: p.scheduled,
      to_due: p.due,
      to_done: p.done,
      to_cancelled: p.cancelled,
      expected_page_hash: lastHash.get(p.rel_path),
    });
  }
  return out;
}

// Whether a refusal says the list is older than the note it shows: the fix is to read it again.
export function isStale(err) {
  return Boolean(err && (err.kind === 'TaskListStale' || err.kind === 'StaleWrite'));
}

// A bulk row's refusal in words: the first text the core's error carries, else its kind.
export function reasonText(spec) {
  if (!spec || typeof spec !== 'object') return String(spec);
  for (const [key, value] of Object.entries(spec)) {
    if (key !== 'kind' && typeof value === 'string' && value !== '') return value;
  }
  return spec.kind;
}

// The rule preview in words: "every 2 weeks on Mon, Wed, counted from completion, until 2026-05-01".
export function ruleSummary(preview) {
  if (!preview || !preview.parts) return 'Not a rule this program can read; it is kept as written.';
  const p = preview.parts;
  const unit = p.count === 1 ? p.unit.replace(/s$/, '') : p.unit;
  let text = p.count === 1 ? `every ${unit}` : `every ${p.count} ${unit}`;
  const spec = p.spec || { kind: 'bare' };
  if (spec.kind === 'weekdays') text += ` on ${spec.days.map((d) => SHORT_WEEKDAYS[d]).join(', ')}`;
  if (spec.kind === 'monthday') text += ` on day ${spec.day}`;
  if (spec.kind === 'last_day') text += ' on the last day';
  if (spec.kind === 'last_weekday') text += ` on the last ${SHORT_WEEKDAYS[spec.weekday]}`;
  if (spec.kind === 'yearday') text += ` on ${spec.month}/${spec.day}`;
  if (p.when_done) text += ', counted from completion';
  if (p.bound && p.bound.kind === 'until') text += `, until ${p.bound.date}`;
  if (p.bound && p.bound.kind === 'times') text += `, ${plural(p.bound.times, 'time')}`;
  if (preview.next) text += `; next on ${preview.next}`;
  else if (preview.cause) text += `; no next date: ${refusalText(preview.cause)}`;
  return text;
}
