// Pure helpers of the record button: where a caret recording's embed goes, how it is taken out
// again, and how the meter reads. No bridge here, so node can test it.
import { reasonText } from '../transcripts/transcript_text.js';

export function embedText(assetPath) {
  return `![[${assetPath}]]`;
}

// The change that puts `embed` on a line of its own above or below the caret's line
// (`lineFrom`..`lineTo` are that line's bounds). `where` is the core's "above" or "below".
export function embedLineChange(lineFrom, lineTo, embed, where) {
  if (where === 'above') return { from: lineFrom, to: lineFrom, insert: `${embed}\n` };
  return { from: lineTo, to: lineTo, insert: `\n${embed}` };
}

// The change that rewrites the first line holding exactly `embed` (its line break goes with it when
// `replacement` is null), or null when no line holds it.
export function embedLineEdit(text, embed, replacement) {
  let start = 0;
  for (;;) {
    const end = text.indexOf('\n', start);
    const lineEnd = end === -1 ? text.length : end;
    if (text.slice(start, lineEnd) === embed) {
      if (replacement !== null) return { from: start, to: lineEnd, insert: replacement };
      if (end !== -1) return { from: start, to: end + 1, insert: '' };
      return { from: start > 0 ? start - 1 : 0, to: lineEnd, insert: '' };
    }
    if (end === -1) return null;
    start = end + 1;
  }
}

// "m:ss" of a span in milliseconds, whole seconds rounded down.
export function minutesSeconds(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

// The meter line of a "recording" view: the time so far, and the time left once the core counts it.
export function meterText(view) {
  const elapsed = minutesSeconds(view.elapsedMs || 0);
  if (view.remainingMs === null || view.remainingMs === undefined) return elapsed;
  return `${elapsed} · ${minutesSeconds(view.remainingMs)} left`;
}

// The level bar's width in percent, 0 to 100.
export function levelPercent(level) {
  if (!Number.isFinite(level) || level <= 0) return 0;
  return Math.round(Math.min(level, 1) * 100);
}

// A model row's state in words.
export function readinessText(readiness, sizeBytes) {
  const mb = (n) => `${Math.round(n / 1_000_000)} MB`;
  switch (readiness && readiness.kind) {
    case 'ready': return 'Ready';
    case 'missing': return `Not downloaded (${mb(sizeBytes)})`;
    case 'downloading': {
      const pct = readiness.total > 0 ? Math.floor((readiness.done * 100) / readiness.total) : 0;
      return `Downloading… ${pct}%`;
    }
    case 'failed': {
      // In the core's words, as the transcript panel and the activity feed say it too.
      const why = reasonText(readiness.reason_spec);
      return why ? `Download failed: ${why}` : 'Download failed';
    }
    default: return '';
  }
}
