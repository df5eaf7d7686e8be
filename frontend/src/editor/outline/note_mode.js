// A note is a Document or an Outliner: the "mode" key of its front matter says which. Reading and
// writing it touches only that one line (or adds the front matter when the note has none).

const FRONT = /^---[ \t]*\n([\s\S]*?\n)?---[ \t]*(\n|$)/;

// 'outliner', 'document', or null when the note names no mode.
export function noteMode(text) {
  const m = FRONT.exec(text);
  if (!m || !m[1]) return null;
  const line = /^mode:[ \t]*(\S+)[ \t]*$/im.exec(m[1]);
  if (!line) return null;
  const value = line[1].toLowerCase();
  return value === 'outliner' || value === 'document' ? value : null;
}

// The text with its mode set; an Outliner with no text gains its first bullet.
export function withNoteMode(text, mode) {
  const m = FRONT.exec(text);
  let out;
  if (m && m[1]) {
    const body = m[1];
    const replaced = /^mode:.*$/im.test(body) ? body.replace(/^mode:.*$/im, `mode: ${mode}`) : body + `mode: ${mode}\n`;
    out = '---\n' + replaced + '---' + m[2] + text.slice(m[0].length);
  } else {
    out = `---\nmode: ${mode}\n---\n` + text;
  }
  if (mode === 'outliner' && bodyOf(out).trim() === '') out = out.replace(/\n*$/, '\n') + '- ';
  return out;
}

// The text after the front matter.
export function bodyOf(text) {
  const m = FRONT.exec(text);
  return m && m[1] ? text.slice(m[0].length) : text;
}
