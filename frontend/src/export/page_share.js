// The part of an exported file the page writes: highlighted code with its colours once, typeset
// maths with KaTeX's style sheet and the fonts it uses, in the note and in the notes it embeds.
// The core's estimate counts what the core writes (the text, its style sheet and script, the
// images) and cannot know these; they are measured here by building the very answer an export of
// the note would get from the page.
import { lineMarks } from '../editor/decorations/line_marks.js';
import { embedOfLine } from '../embeds/embed_text.js';
import { buildArtifactResponse } from './answers.js';

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^\s`{]*)/;
const DISPLAY_FENCE = /^\s*\$\$\s*$/;

// One pass over a note's lines: the renderings they ask of the page, as the core's request names
// them (fenced code with a language, $…$ and $$…$$ formulas, one line or a block of lines), and the
// note embeds written on a line of their own outside code and maths blocks. Diagrams are left
// out: the page draws none, so the file keeps their source.
function scan(text) {
  const work = [];
  const embeds = [];
  let fence = null;
  let math = null;
  for (const line of String(text).split('\n')) {
    if (fence) {
      const close = line.trim();
      if (close.startsWith(fence.mark) && /^(`+|~+)$/.test(close) && close[0] === fence.mark[0]) {
        work.push(...codeWork(fence.language, fence.lines.map((l) => `${l}\n`).join('')));
        fence = null;
      } else fence.lines.push(line);
      continue;
    }
    if (math) {
      if (DISPLAY_FENCE.test(line)) {
        work.push({ kind: 'block-math', tex: math.join('\n') });
        math = null;
      } else math.push(line);
      continue;
    }
    const open = FENCE.exec(line);
    if (open) {
      fence = { mark: open[1], language: open[2].toLowerCase(), lines: [] };
      continue;
    }
    if (DISPLAY_FENCE.test(line)) {
      math = [];
      continue;
    }
    const embed = embedOfLine(line);
    if (embed?.kind === 'note') embeds.push(embed);
    for (const m of lineMarks(line)) {
      if (m.kind === 'math') work.push({ kind: 'inline-math', tex: m.value });
      else if (m.kind === 'math-display') work.push({ kind: 'block-math', tex: m.value });
    }
  }
  return { work, embeds };
}

function codeWork(language, source) {
  const lang = (language || '').toLowerCase();
  return lang && lang !== 'mermaid' ? [{ kind: 'code-highlight', language: lang, source }] : [];
}

export const renderingWork = (text) => scan(text).work;

// The note embeds the export inlines, each (target, anchor) once, in the order written.
export function noteEmbeds(text) {
  const seen = new Map();
  for (const e of scan(text).embeds) {
    const key = `${e.target}\u0000${e.anchor ?? ''}`;
    if (!seen.has(key)) seen.set(key, { target: e.target, anchor: e.anchor });
  }
  return [...seen.values()];
}

// The renderings an embedded note's rows ask for once inlined: a code row as its block, any other
// row's text as the note has it (inline and display maths). An embed inside the embedded note is
// not inlined, so its rows ask for nothing.
export function embeddedWork(resolution) {
  if (!resolution || resolution.kind !== 'rows') return [];
  const work = [];
  for (const row of resolution.rows || []) {
    if (row.node !== 'Block') continue;
    if (row.tag === 'code') work.push(...codeWork(row.lang, row.content));
    else work.push(...scan(row.content).work);
  }
  return work;
}

const CAPABILITY_OF = { 'code-highlight': 'code', 'inline-math': 'math', 'block-math': 'math' };
const utf8Length = (s) => new TextEncoder().encode(s).length;

// The bytes the page's answer adds to the file for the capabilities left on (ids as the dialog
// has them), the renderings of the embedded notes' resolutions included while embedded notes are;
// 0 when nothing is asked or no renderer could be loaded.
export function pageShareBytes(text, renderers, enabled, embedded = []) {
  const work = renderingWork(text);
  if (enabled.has('transclusions')) for (const resolution of embedded) work.push(...embeddedWork(resolution));
  const requests = work
    .filter((work) => enabled.has(CAPABILITY_OF[work.kind]))
    .map((work, i) => ({ id: i, work }));
  if (requests.length === 0) return 0;
  const answer = buildArtifactResponse({ job: '', requests }, renderers);
  let bytes = 0;
  for (const { outcome } of answer.results) if (outcome.outcome === 'rendered') bytes += utf8Length(outcome.html || '');
  if (answer.katex) bytes += utf8Length(answer.katex.css);
  return bytes;
}
