// How the storage view words sizes and clean-up results.

// 0 → "0 bytes", 1536 → "1.5 KB", 5 * 2^20 → "5 MB" (binary units, one decimal below ten).
export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} byte${bytes === 1 ? '' : 's'}`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
  return `${shown} ${units[unit]}`;
}

function files(n) {
  return `${n} file${n === 1 ? '' : 's'}`;
}

// What a clean-up did ({deleted, nowUsed, failed}, counts of files) in one sentence.
export function cleanupText({ deleted, nowUsed, failed }) {
  const parts = [`Moved ${files(deleted)} to the trash.`];
  if (nowUsed > 0) parts.push(`${files(nowUsed)} kept: a note uses them now.`);
  if (failed > 0) parts.push(`${files(failed)} could not be deleted.`);
  return parts.join(' ');
}

// The storage summary's lines, [label, text] each: what the notes, their attachments, the program's
// own data for the vault and page history take, and the whole.
export function summaryLines(summary) {
  const counted = (n, bytes, one) => `${n} ${one}${n === 1 ? '' : 's'}, ${sizeText(bytes)}`;
  const lines = [
    ['Notes', counted(summary.notes_count, summary.notes_bytes, 'note')],
    ['Attachments', counted(summary.attachments_count, summary.attachments_bytes, 'file')],
    ['Search index and other data', sizeText(summary.app_data_bytes)],
    ['Page history', sizeText(summary.history_bytes)],
    ['In all', sizeText(summary.total_bytes)],
  ];
  if (summary.partial) lines.push(['Note', 'Some folders could not be read, so these figures are too small.']);
  return lines;
}
