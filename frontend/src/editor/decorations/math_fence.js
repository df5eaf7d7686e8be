// Where a display formula written over several lines ("$$" alone on the lines around it) starts and
// ends. An opening fence starts the note or follows a blank line; a closing one follows the
// formula's last line, so a line between two blocks is told from a line inside one without
// reading the note from its top.

export const FENCE = /^\s*\$\$\s*$/;

// line(n): the text of line n (1-based) of `count`. Answers {first, last} (the fence lines) of the
// block holding line `number`, or null. A block longer than 200 lines is left as source.
export function mathFenceAround(line, count, number) {
  const opens = (n) => FENCE.test(line(n)) && (n === 1 || line(n - 1).trim() === '');
  let first = null;
  for (let n = number; n >= 1 && number - n < 200; n--) {
    if (opens(n)) { first = n; break; }
    if (FENCE.test(line(n)) && n !== number) return null; // a closing fence: outside a block
  }
  if (first === null) return null;
  for (let n = first + 1; n <= count && n - first < 200; n++) {
    if (!FENCE.test(line(n))) continue;
    if (number > n || n === first + 1) return null;
    return { first, last: n };
  }
  return null;
}
