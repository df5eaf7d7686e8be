// What live rendering draws on a line of text beside the syntax tree: tags, task metadata chips,
// footnote references and definitions, and inline maths. Pure scans of one line, offsets in it.

const TAG = /(^|[\s(])#([\p{L}\p{N}_][\p{L}\p{N}_/-]*)/gu;
const FIELD = /\[(due|scheduled|start|done|cancelled|created|repeat)::[^\]\n]*\]/g;
const DURATION = /⏱\uFE0F?\s*\d+\s*(?:h(?:\s*\d+\s*m)?|m)\b/gu;
const RULE = /🔁\uFE0F?\s*[^\[\]⏱📅⏳🛫✅❌➕#]+/gu;
const DATE = /(?:📅|⏳|🛫|✅|❌|➕)\uFE0F?\s*\d{4}-\d{2}-\d{2}/gu;
const FOOTNOTE_REF = /\[\^[^\]\s]+\](?!:)/g;
const FOOTNOTE_DEF = /^\[\^[^\]\s]+\]:/;
// [[Target]] and [[Target|shown]]; an embed's "![[…]]" is drawn by the embeds.
const WIKILINK = /(?<!!)\[\[([^[\]\n]+?)\]\]/g;
// $…$ with no space inside its ends, not a money amount ("$5 and $6").
const MATH = /(?<![\\$])\$(?![\s$])((?:\\.|[^$\\\n])+?)(?<!\s)\$(?![\d$])/g;

// [{from, to, kind, value}] sorted by from. kind: tag | chip | wikilink | footnote | footnote-def |
// math | math-display.
export function lineMarks(text) {
  const out = [];
  if (/^\s*(```|~~~)/.test(text)) return out;
  const code = codeSpans(text);
  const inCode = (at) => code.some(([from, to]) => at >= from && at < to);
  for (const m of text.matchAll(TAG)) {
    const from = m.index + m[1].length;
    if (/^#{1,6}$/.test(m[0].trim()) || /^\d+$/.test(m[2]) || inCode(from)) continue;
    if (from === 0 && /^#{1,6}\s/.test(text)) continue;
    out.push({ from, to: from + 1 + m[2].length, kind: 'tag', value: m[2] });
  }
  for (const re of [FIELD, DURATION, RULE, DATE]) {
    for (const m of text.matchAll(re)) {
      if (inCode(m.index)) continue;
      const value = m[0].trimEnd();
      out.push({ from: m.index, to: m.index + value.length, kind: 'chip', value });
    }
  }
  for (const m of text.matchAll(WIKILINK)) {
    if (inCode(m.index)) continue;
    const bar = m[1].indexOf('|');
    // The brackets, and a target the link shows other words for, are what hides.
    out.push({ from: m.index, to: m.index + m[0].length, kind: 'wikilink', value: m[1], shownFrom: m.index + 2 + (bar < 0 ? 0 : bar + 1) });
  }
  const def = FOOTNOTE_DEF.exec(text);
  if (def) out.push({ from: 0, to: def[0].length, kind: 'footnote-def', value: def[0] });
  for (const m of text.matchAll(FOOTNOTE_REF)) {
    if (inCode(m.index)) continue;
    out.push({ from: m.index, to: m.index + m[0].length, kind: 'footnote', value: m[0].slice(2, -1) });
  }
  const display = /^(\s*)\$\$(.+?)\$\$\s*$/.exec(text);
  if (display) {
    const from = display[1].length;
    out.push({ from, to: text.trimEnd().length, kind: 'math-display', value: display[2] });
    return out.sort((a, b) => a.from - b.from || b.to - a.to);
  }
  for (const m of text.matchAll(MATH)) {
    if (inCode(m.index)) continue;
    out.push({ from: m.index, to: m.index + m[0].length, kind: 'math', value: m[1] });
  }
  return out.sort((a, b) => a.from - b.from || b.to - a.to);
}

// The [from, to) of the line's inline code spans, where nothing else is read.
export function codeSpans(text) {
  const out = [];
  const re = /(`+)[^`]*?\1/g;
  for (const m of text.matchAll(re)) out.push([m.index, m.index + m[0].length]);
  return out;
}

// The syntax tree's marks that live rendering hides away from the caret.
export const HIDDEN_MARKS = new Set(['HeaderMark', 'EmphasisMark', 'StrikethroughMark', 'HighlightMark', 'CodeMark', 'LinkMark', 'URL', 'QuoteMark']);

// Whether a mark node is hidden: away from the caret's lines, and for link parts only those of an
// inline link (the URL of "[text](url)", not an autolink's). `parent` is the mark's parent node name.
export function hidesMark(name, parent, active) {
  if (active || !HIDDEN_MARKS.has(name)) return false;
  if (name === 'CodeMark') return parent === 'InlineCode';
  if (name === 'URL' || name === 'LinkMark') return parent === 'Link';
  return true;
}
