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
