// The part of an exported file the page writes: highlighted code with its colours once, typeset
// maths with KaTeX's style sheet and the fonts it uses. The core's estimate counts what the core
// writes (the text, its style sheet and script, the images) and cannot know these; they are
// measured here by building the very answer an export of the note would get from the page.
import { lineMarks } from '../editor/decorations/line_marks.js';
import { buildArtifactResponse } from './answers.js';

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^\s`{]*)/;
const DISPLAY_FENCE = /^\s*\$\$\s*$/;

// The renderings a note's text asks of the page, as the core's request names them: fenced code
// with a language, $…$ and $$…$$ formulas (one line or a block of lines). Diagrams are left out:
// the page draws none, so the file keeps their source.
export function renderingWork(text) {
  const work = [];
  let fence = null;
  let math = null;
  for (const line of String(text).split('\n')) {
    if (fence) {
      const close = line.trim();
      if (close.startsWith(fence.mark) && /^(`+|~+)$/.test(close) && close[0] === fence.mark[0]) {
        if (fence.language && fence.language !== 'mermaid') {
          work.push({ kind: 'code-highlight', language: fence.language, source: fence.lines.map((l) => `${l}\n`).join('') });
        }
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
    for (const m of lineMarks(line)) {
      if (m.kind === 'math') work.push({ kind: 'inline-math', tex: m.value });
      else if (m.kind === 'math-display') work.push({ kind: 'block-math', tex: m.value });
    }
  }
  return work;
}

const CAPABILITY_OF = { 'code-highlight': 'code', 'inline-math': 'math', 'block-math': 'math' };
const utf8Length = (s) => new TextEncoder().encode(s).length;

// The bytes the page's answer adds to the file for the capabilities left on (ids as the dialog
// has them); 0 when nothing is asked or no renderer could be loaded.
export function pageShareBytes(text, renderers, enabled) {
  const requests = renderingWork(text)
    .filter((work) => enabled.has(CAPABILITY_OF[work.kind]))
    .map((work, i) => ({ id: i, work }));
  if (requests.length === 0) return 0;
  const answer = buildArtifactResponse({ job: '', requests }, renderers);
  let bytes = 0;
  for (const { outcome } of answer.results) if (outcome.outcome === 'rendered') bytes += utf8Length(outcome.html || '');
  if (answer.katex) bytes += utf8Length(answer.katex.css);
  return bytes;
}
