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
  const out = [];
  const front = FRONT.exec(text);
  let offset = front && front[1] ? front[0].length : 0;
  let fence = null;
  for (const line of text.slice(offset).split('\n')) {
    const opener = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (opener && opener[1][0] === fence[0] && opener[1].length >= fence.length && !line.trim().slice(opener[1].length).trim()) fence = null;
    } else if (opener) {
      fence = opener[1];
    } else {
      const h = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
      if (h && h[2]) out.push({ level: h[1].length, text: h[2], from: offset });
    }
    offset += line.length + 1;
  }
  return out;
}
