// The words and shapes of a note's history as the window shows them: the core's timeline rows
// gathered into its groups (one sitting of work) and runs (writes less than a minute apart), the
// diff replies turned into numbered lines, and the summaries of the deleted-note restores. Pure:
// no page, no bridge.

const BANDS = {
  just_now: 'Just now',
  last_hour: 'In the last hour',
  earlier_today: 'Earlier today',
  last_week: 'This week',
  last_month: 'This month',
  older: 'Older',
};

const CLASSES = {
  save: 'Saved',
  projection: 'Merged from another device',
  external: 'Changed outside Tovel',
  restore: 'Restored',
  'mode-change': 'Mode changed',
  adopted: 'Found on disk',
  created: 'Created',
  recovery: 'Recovered',
  checkpoint: 'Named version',
  unknown: 'Changed by a newer Tovel',
};

const CONTENT = {
  stored: null,
  'not-text': 'not text',
  tombstone: 'contents were not kept',
  damaged: 'record damaged',
  missing: 'text not held on this device',
};

export function bandLabel(band) {
  return BANDS[band] ?? band;
}

export function classLabel(rowClass) {
  return CLASSES[rowClass] ?? rowClass;
}

// Why a row's text cannot be shown, or null when it can.
export function contentNote(content) {
  return content in CONTENT ? CONTENT[content] : content;
}

export function deviceLabel(device) {
  switch (device?.kind) {
    case 'this_device': return 'this device';
    case 'external': return 'outside Tovel';
    case 'device': return device.name;
    default: return 'another device';
  }
}

export function devicesLabel(devices) {
  return (devices || []).map(deviceLabel).join(', ');
}

// A duration in words: "under a minute", "12 min", "2 h 5 min".
export function durationLabel(ms) {
  const minutes = Math.floor(Math.max(0, ms) / 60000);
  if (minutes < 1) return 'under a minute';
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `${hours} h ${rest} min` : `${hours} h`;
}

// What a group's sitting spec says: how long it lasted, or the span it covered. `when` formats a
// time in milliseconds (the page passes the locale's formatter).
export function sittingLabel(spec, when) {
  if (!spec) return null;
  if (spec.kind === 'lasted') return `a sitting of ${durationLabel(spec.ms)}`;
  if (spec.kind === 'spanned') return `${when(spec.from_ms)} – ${when(spec.to_ms)}`;
  return null;
}

// Adds a page of rows after the rows already shown. A row the list already holds (a page asked for
// twice) is not shown twice.
export function appendRows(rows, page) {
  const seen = new Set(rows.map((r) => r.id));
  return rows.concat((page || []).filter((r) => !seen.has(r.id)));
}

// The rows (newest first) as bands of groups of runs, each in the order given:
// [{band, groups: [{key, sitting, runs: [{key, rows}]}]}]. A band starts where a group's newest row
// lies in another band than the group before; a group never splits across bands.
export function groupTimeline(rows) {
  const bands = [];
  let group = null;
  let run = null;
  for (const row of rows) {
    if (!group || group.key !== row.group) {
      const band = row.band_spec?.kind ?? 'older';
      if (!bands.length || bands[bands.length - 1].band !== band) bands.push({ band, groups: [] });
      group = { key: row.group, sitting: row.sitting_spec ?? null, runs: [] };
      bands[bands.length - 1].groups.push(group);
      run = null;
    }
    if (!run || run.key !== row.run) {
      run = { key: row.run, rows: [] };
      group.runs.push(run);
    }
    run.rows.push(row);
  }
  return bands;
}

// The span a run's newest row stands for when the run is shown folded: from its oldest row (the
// anchor of the diff) to its newest (the revision).
export function runSpan(run) {
  return { revision: run.rows[0], anchor: run.rows[run.rows.length - 1] };
}

const DIFF_STATES = {
  changed: null,
  identical: 'No line changed.',
  origin: 'History begins here: every line was added.',
  unreadable: 'One of the two texts is not UTF-8 text, so no changes can be shown.',
  missing: 'The text of one of the two versions is not held on this device.',
};

// A diff reply as lines to draw: [{kind: 'context'|'added'|'removed', oldLine, newLine, runs}],
// with how many lines were added and removed and a sentence for the replies that show none.
export function diffModel(reply) {
  const lines = [];
  let added = 0;
  let removed = 0;
  for (const hunk of reply?.hunks || []) {
    for (const line of hunk.lines) {
      lines.push({ kind: hunk.kind, oldLine: line.old_line, newLine: line.new_line, runs: line.runs });
      if (hunk.kind === 'added') added += 1;
      if (hunk.kind === 'removed') removed += 1;
    }
  }
  const kind = reply?.kind;
  let note = kind in DIFF_STATES ? DIFF_STATES[kind] : `Unknown answer: ${kind}`;
  if (kind === 'origin' && lines.length === 0) note = 'History begins here, with an empty note.';
  return { kind, lines, added, removed, note };
}

// In a diff that changed lines, each long stretch of unchanged lines keeps `keep` lines next to each
// change and folds the rest into {kind: 'fold', lines} (the lines it hides, to be shown on request).
// A fold always hides at least two lines: one hidden line takes the room of its fold anyway.
export function foldContext(lines, keep = 3) {
  if (!lines.some((l) => l.kind !== 'context')) return lines;
  const out = [];
  for (let i = 0; i < lines.length;) {
    if (lines[i].kind !== 'context') {
      out.push(lines[i]);
      i += 1;
      continue;
    }
    let j = i;
    while (j < lines.length && lines[j].kind === 'context') j += 1;
    const head = i === 0 ? 0 : keep; // after the change before
    const tail = j === lines.length ? 0 : keep; // before the change after
    if (j - i - head - tail >= 2) {
      out.push(...lines.slice(i, i + head), { kind: 'fold', lines: lines.slice(i + head, j - tail) }, ...lines.slice(j - tail, j));
    } else {
      out.push(...lines.slice(i, j));
    }
    i = j;
  }
  return out;
}

// The mark a diff line carries at its start.
export function lineSign(kind) {
  return kind === 'added' ? '+' : kind === 'removed' ? '−' : ' ';
}

// The targets of "restore all": each deleted note back at its last path.
export function restoreTargets(deleted) {
  return deleted.map((d) => ({ page_id: d.id, rel_path: d.path }));
}

// A failed target's reason: the error kind and the words it carries, when it carries any.
export function failureText(spec) {
  if (!spec || typeof spec !== 'object') return 'unknown failure';
  const words = Object.entries(spec)
    .filter(([key, value]) => key !== 'kind' && key !== 'failure' && typeof value === 'string' && value)
    .map(([, value]) => value);
  return words.length ? `${spec.kind}: ${words.join(', ')}` : String(spec.kind);
}

// One sentence for the outcome of "restore all".
export function restoreAllSummary(outcome) {
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  const parts = [`Restored ${plural(outcome.restored, 'note', 'notes')}.`];
  if (outcome.occupied.length) parts.push(`A note already exists at ${outcome.occupied.join(', ')}.`);
  if (outcome.failed.length) {
    parts.push(`Not restored: ${outcome.failed.map((f) => `${f.rel_path} (${failureText(f.reason_spec)})`).join('; ')}.`);
  }
  return parts.join(' ');
}
