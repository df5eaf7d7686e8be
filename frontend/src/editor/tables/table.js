// Pipe tables as lines: which lines form the table around a line, where each cell's text starts,
// and where Tab and Shift+Tab go. Tab in the last cell asks for a new row of the table's width.

const DELIMITER = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

export const isTableLine = (text) => /^\s*\|/.test(text);
export const isDelimiterRow = (text) => DELIMITER.test(text) && text.includes('-');

// The offsets of a row's unescaped pipes.
export function pipes(text) {
  const out = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '\\') { i++; continue; }
    if (text[i] === '|') out.push(i);
  }
  return out;
}

// The cells of a row as {from, to} of their text without the padding; a row's leading pipe opens
// the first cell and a trailing pipe closes the last.
export function cells(text) {
  const bars = pipes(text);
  const out = [];
  for (let i = 0; i + 1 < bars.length; i++) {
    let from = bars[i] + 1;
    let to = bars[i + 1];
    while (from < to && text[from] === ' ') from++;
    while (to > from && text[to - 1] === ' ') to--;
    out.push({ from, to, start: bars[i] + 1, end: bars[i + 1] });
  }
  return out;
}

// The lines [first, end) of the table holding line `index`, or null when the line is no table row
// or the lines around it have no delimiter row under a header.
export function tableAround(lines, index) {
  if (!isTableLine(lines[index])) return null;
  let first = index;
  while (first > 0 && isTableLine(lines[first - 1])) first--;
  let end = index + 1;
  while (end < lines.length && isTableLine(lines[end])) end++;
  if (end - first < 2 || !isDelimiterRow(lines[first + 1])) return null;
  return { first, end };
}

// Where Tab (dir +1) or Shift+Tab (-1) goes from column `col` of line `index`:
// {line, from, to} selects the next cell's text, {addRow, after} asks for a new row after the
// table's last line, null leaves the key to the editor (no table, or Shift+Tab in the first cell).
export function nextCell(lines, index, col, dir) {
  const table = tableAround(lines, index);
  if (!table) return null;
  const rowCells = cells(lines[index]);
  let at = rowCells.findIndex((c) => col >= c.start && col <= c.end);
  if (at < 0) at = col < (rowCells[0]?.start ?? 0) ? 0 : rowCells.length - 1;
  let line = index;
  let cell = at + dir;
  for (;;) {
    const here = cells(lines[line]);
    if (cell >= 0 && cell < here.length) return { line, from: here[cell].from, to: here[cell].to };
    do line += dir; while (line >= table.first && line < table.end && isDelimiterRow(lines[line]));
    if (line < table.first) return null;
    if (line >= table.end) return { addRow: emptyRow(cells(lines[table.first]).length), after: table.end - 1 };
    cell = dir > 0 ? 0 : cells(lines[line]).length - 1;
  }
}

// A row of `width` empty cells; the caret goes to offset 2, inside the first.
export function emptyRow(width) {
  return '|' + '  |'.repeat(Math.max(1, width));
}

// A new table: a header row, its delimiter and one empty row.
export function newTable(columns = 2) {
  const head = '| ' + Array.from({ length: columns }, (_, i) => `Column ${i + 1}`).join(' | ') + ' |';
  const rule = '|' + Array.from({ length: columns }, (_, i) => '-'.repeat(`Column ${i + 1}`.length + 2)).join('|') + '|';
  return `${head}\n${rule}\n${emptyRow(columns)}`;
}
