// The outline of a note as lines: a line's block is the line and every line after it that is
// indented deeper (blank lines inside it included), so moving or re-indenting a block takes what is
// nested under it along. Pure functions over arrays of line texts; the editor turns them into edits.

const LIST = /^(\s*)([-*+]|\d+[.)])(\s+|$)/;
const TASK = /^(\s*)([-*+]|\d+[.)])\s+\[(.)\](?=\s|$)/;
const HEADING = /^(#{1,6})(\s|$)/;

// Width of a line's leading white space; a tab counts as four columns.
export function indentWidth(text) {
  let width = 0;
  for (const ch of text) {
    if (ch === ' ') width += 1;
    else if (ch === '\t') width += 4 - (width % 4);
    else break;
  }
  return width;
}

export const isBlank = (text) => text.trim() === '';
export const isListLine = (text) => LIST.test(text);

// The list marker of a line: {indent, marker, from, to} where [from, to) is the marker with its
// following space, or null for a line that is no list item.
export function listMarker(text) {
  const m = LIST.exec(text);
  if (!m) return null;
  return { indent: m[1].length, marker: m[2], from: m[1].length, to: m[0].length };
}

// A task line's box: {state char, at: offset of the char}, or null.
export function taskBox(text) {
  const m = TASK.exec(text);
  if (!m) return null;
  return { char: m[3], at: m[0].length - 2 };
}

const STATE_OF_CHAR = { ' ': 'todo', '/': 'now', x: 'done', X: 'done', '-': 'cancelled' };
export function taskStateOfChar(ch) {
  return STATE_OF_CHAR[ch] ?? null;
}
const NEXT_STATE = { todo: 'now', now: 'done', done: 'todo', cancelled: 'todo' };
// Ctrl+Enter walks the states in the order the task list's cycle button does.
export function nextTaskState(state) {
  return NEXT_STATE[state] ?? 'todo';
}
// A checkbox click: open tasks are checked off, closed ones opened again.
export function toggledTaskState(state) {
  return state === 'todo' || state === 'now' ? 'done' : 'todo';
}

export function headingLevel(text) {
  const m = HEADING.exec(text);
  return m ? m[1].length : 0;
}

// One past the last line of the block that starts at `index`. A list item or indented line owns the
// deeper lines after it; a heading owns everything up to the next heading of its level or above.
export function blockEnd(lines, index) {
  const level = headingLevel(lines[index]);
  if (level > 0) {
    let end = index + 1;
    while (end < lines.length && !(headingLevel(lines[end]) > 0 && headingLevel(lines[end]) <= level)) end++;
    while (end > index + 1 && isBlank(lines[end - 1])) end--;
    return end;
  }
  if (isBlank(lines[index])) return index + 1;
  const own = indentWidth(lines[index]);
  let end = index + 1;
  let scan = index + 1;
  while (scan < lines.length) {
    if (isBlank(lines[scan])) { scan++; continue; }
    if (indentWidth(lines[scan]) <= own || headingLevel(lines[scan]) > 0) break;
    scan++;
    end = scan;
  }
  return end;
}

// Whether the line starts a block that has something nested under it (it gets a fold arrow).
export function hasChildren(lines, index) {
  return !isBlank(lines[index]) && blockEnd(lines, index) > index + 1;
}

// The lines [first, end) that a selection of lines [first, last] moves as: the selection widened to
// the end of the last selected block.
export function selectionBlock(lines, first, last) {
  let end = last + 1;
  for (let i = first; i <= last; i++) end = Math.max(end, blockEnd(lines, i));
  return { first, end };
}

// Moves the block(s) of lines [first, last] one sibling up (dir -1) or down (+1), children along.
// Returns {lines, first, end} (where the moved lines now are), or null when there is nowhere to go:
// at either end of the note, or of the parent's children.
export function moveBlock(lines, first, last, dir) {
  const block = selectionBlock(lines, first, last);
  const own = indentWidth(lines[first]);
  if (dir > 0) {
    let next = block.end;
    while (next < lines.length && isBlank(lines[next])) next++;
    // The last child stays under its parent: the block moves among its siblings only.
    if (next >= lines.length || indentWidth(lines[next]) < own) return null;
    const nextEnd = blockEnd(lines, next);
    const moved = lines.slice(block.first, block.end);
    const between = lines.slice(block.end, nextEnd);
    const out = [...lines.slice(0, block.first), ...between, ...moved, ...lines.slice(nextEnd)];
    const at = block.first + between.length;
    return { lines: out, first: at, end: at + moved.length };
  }
  // Up: the nearest line above at this depth or shallower starts what the block trades places with.
  let prev = block.first - 1;
  while (prev >= 0 && (isBlank(lines[prev]) || (indentWidth(lines[prev]) > own && headingLevel(lines[prev]) === 0))) prev--;
  if (prev < 0 || indentWidth(lines[prev]) < own) return null;
  const moved = lines.slice(block.first, block.end);
  const between = lines.slice(prev, block.first);
  const out = [...lines.slice(0, prev), ...moved, ...between, ...lines.slice(block.end)];
  return { lines: out, first: prev, end: prev + moved.length };
}

// The white space one indentation step adds: what the note's nested lines already use, else two spaces.
export function indentUnit(lines) {
  for (const line of lines) {
    const m = /^([ \t]+)\S/.exec(line);
    if (m && isListLine(line)) return m[1].startsWith('\t') ? '\t' : m[1].length >= 4 ? '    ' : '  ';
  }
  return '  ';
}

// Indents (dir +1) or outdents (-1) the blocks of lines [first, last] with everything under them.
// Returns the new lines of [first, end) and the change of the first line's length, or null when
// an outdent finds the first line already at the left edge.
export function shiftBlock(lines, first, last, dir, unit = indentUnit(lines)) {
  const block = selectionBlock(lines, first, last);
  const slice = lines.slice(block.first, block.end);
  if (dir < 0 && indentWidth(slice[0]) === 0) return null;
  const out = slice.map((line) => {
    if (isBlank(line)) return line;
    if (dir > 0) return unit + line;
    const lead = /^[ \t]*/.exec(line)[0];
    let cut = 0;
    let width = 0;
    const want = unit === '\t' ? 4 : unit.length;
    while (cut < lead.length && width < want) {
      width += lead[cut] === '\t' ? 4 : 1;
      cut++;
    }
    return line.slice(cut);
  });
  return { first: block.first, end: block.end, lines: out };
}

// A stable name for a folded block: its line's text and how many lines of the same text come
// before it, so folds survive edits elsewhere in the note.
export function foldKey(lines, index) {
  const text = lines[index].trim();
  let seen = 0;
  for (let i = 0; i < index; i++) if (lines[i].trim() === text) seen++;
  return `${seen}:${text}`.slice(0, 200);
}
