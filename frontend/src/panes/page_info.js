// What the right panel shows of the open note besides its references: the front matter's
// properties and the outline of its headings. Plain functions over the note's text.

const FRONT = /^---[ \t]*\n([\s\S]*?\n)?---[ \t]*(\n|$)/;

// The front matter's top-level keys in order, as [key, value text]; a key followed by an indented
// list gives the list's items joined by ", ".
export function propertiesOf(text) {
  const m = FRONT.exec(text);
  if (!m || !m[1]) return [];
  const out = [];
  for (const line of m[1].split('\n')) {
    const key = /^([^\s#:][^:]*):[ \t]*(.*)$/.exec(line);
    if (key) {
      out.push([key[1].trim(), unquote(key[2].trim())]);
      continue;
    }
    const item = /^[ \t]+-[ \t]+(.*)$/.exec(line);
    if (item && out.length) {
      const last = out[out.length - 1];
      last[1] = last[1] ? `${last[1]}, ${unquote(item[1].trim())}` : unquote(item[1].trim());
    }
  }
  return out;
}

function unquote(value) {
  const q = /^(["'])(.*)\1$/.exec(value);
  return q ? q[2] : value;
}

// The ATX headings outside fenced code and the front matter, as {level, text, from} with `from` the
// offset of the heading's line in the text.
export function headingsOf(text) {
  return outlineOf(text.split('\n')).headings;
}

const FENCE_LINE = /^---[ \t]*$/;

// The outline of a note given line by line (any iterable of its lines, without their line breaks),
// so that a long note is never joined into one string for it: the first `limit` headings, how many
// there are in all, and where the front matter ends (0 when there is none).
export function outlineOf(lines, limit = Infinity) {
  const headings = [];
  let total = 0;
  let offset = 0;
  let index = 0;
  let fence = null;
  // The front matter: a "---" first line up to the next "---" line, with something between them.
  let front = 'maybe';
  let frontEnd = 0;
  const pending = []; // the lines of a possible front matter, scanned as text should it not close
  const scan = (line, at) => {
    const opener = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (opener && opener[1][0] === fence[0] && opener[1].length >= fence.length && !line.trim().slice(opener[1].length).trim()) fence = null;
    } else if (opener) {
      fence = opener[1];
    } else {
      const h = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
      if (h && h[2]) {
        total++;
        if (headings.length < limit) headings.push({ level: h[1].length, text: h[2], from: at });
      }
    }
  };
  for (const line of lines) {
    const at = offset;
    offset += line.length + 1;
    if (front === 'maybe') {
      if (index === 0 && !FENCE_LINE.test(line)) front = 'none';
      else if (index > 0 && FENCE_LINE.test(line)) {
        front = 'none';
        if (index > 1) {
          frontEnd = offset;
          pending.length = 0;
          index++;
          continue;
        }
      } else {
        pending.push([line, at]);
        index++;
        continue;
      }
      for (const [l, a] of pending) scan(l, a);
      pending.length = 0;
    }
    index++;
    scan(line, at);
  }
  for (const [l, a] of pending) scan(l, a);
  return { headings, total, frontEnd: Math.min(frontEnd, Math.max(0, offset - 1)) };
}
