// The editor's own work for one key typed, in a 5 MB outline beside the same work in a 16 KB note
// (its floor: as many lines in view, and work per key should not grow with the note), each step
// alone and the two notes in turn in the same run: the parse after the key, the live decorations
// kept up to date, the fold arrows of the lines the key touched (every fold service and the
// syntax's folds, on the key's way to the screen), and the look at every line in view that follows
// once the key's frame is drawn. The whole tree is parsed first, as after a pause in typing.
//
// Usage: TOVEL_FRONTEND_MODULES=<installed packages> node --import frontend/test-packages/packages.mjs \
//        bench/frontend/editor_keys.mjs [keys]
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { ensureSyntaxTree, Language, LanguageSupport } from '@codemirror/language';
import { EditorSelection, EditorState } from '@codemirror/state';

import { Highlight } from '../../frontend/src/editor/decorations/highlight_syntax.js';
import { LiveDecorations } from '../../frontend/src/editor/decorations/live.js';
import { arrowsOf, patchArrows } from '../../frontend/src/editor/outline/fold_arrows.js';
import { outlineExtensions } from '../../frontend/src/editor/outline/outline_view.js';
import { SectionParser } from '../../frontend/src/editor/section_parser.js';

const KEYS = Number(process.argv[2] ?? 300);
const IN_VIEW = 150; // lines drawn in the window's viewport and its margin

const support = markdown({ base: markdownLanguage, extensions: [Highlight] });
const BLOCK = '## A section\n\n- a parent with **bold** and ==highlight== #tag\n  - a child [[link]]\n'
  + '    - a grandchild `code`\n- [ ] a task ⏱ 1h [due:: 2027-01-01]\n\n';

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

function timeKeys(size) {
  const language = new LanguageSupport(
    new Language(support.language.data, new SectionParser(support.language.parser), [], 'markdown'), support.support);
  let state = EditorState.create({ doc: BLOCK.repeat(Math.max(1, Math.floor(size / BLOCK.length))), extensions: [language, outlineExtensions()] });
  ensureSyntaxTree(state, state.doc.length, 1e9);
  const lastInView = Math.min(IN_VIEW, state.doc.lines);
  const shown = () => [{ from: 0, to: state.doc.line(lastInView).to }];
  const view = { state, visibleRanges: shown(), hasFocus: true };
  const live = new LiveDecorations(view, {});
  // Typed at the end of a line near the end of the view, as the window measurement types.
  let pos = state.doc.line(Math.max(1, lastInView - 30)).to;
  const inView = () => Array.from({ length: lastInView }, (_, i) => state.doc.line(i + 1));
  let arrows = arrowsOf(state, inView());
  const out = { parse: [], live: [], folds: [], after: [] };
  for (let i = 0; i < KEYS; i++) {
    const startState = state;
    const tr = state.update({ changes: { from: pos, insert: 'x' }, selection: EditorSelection.cursor(pos + 1) });
    pos++;
    let t0 = performance.now();
    state = tr.state;
    ensureSyntaxTree(state, state.doc.length, 1e9);
    out.parse.push(performance.now() - t0);
    view.state = state;
    view.visibleRanges = shown();
    t0 = performance.now();
    live.update({
      view, startState, state, changes: tr.changes, transactions: [tr], docChanged: true, selectionSet: true,
      focusChanged: false, viewportChanged: true,
    });
    out.live.push(performance.now() - t0);
    t0 = performance.now();
    arrows = patchArrows(state, arrows, tr.changes, 0, view.visibleRanges[0].to);
    out.folds.push(performance.now() - t0);
    t0 = performance.now();
    arrows = arrowsOf(state, inView());
    out.after.push(performance.now() - t0);
  }
  return out;
}

// The two notes in turn, so the machine's load weighs on both alike.
const small = { parse: [], live: [], folds: [], after: [] };
const large = { parse: [], live: [], folds: [], after: [] };
for (let round = 0; round < 3; round++) {
  for (const [into, size] of [[small, 16 * 1024], [large, 5 * 1024 * 1024]]) {
    const got = timeKeys(size);
    for (const k of Object.keys(into)) into[k].push(...got[k]);
  }
}
console.log(`editor work per key typed, median of ${3 * KEYS} keys: 5 MB outline beside a 16 KB note (the floor: as many lines in view)`);
const NAMES = {
  parse: 'parse', live: 'live rendering', folds: 'fold arrows of the touched lines',
  after: 'fold arrows of the view, after the frame (off the key\'s path)',
};
for (const k of Object.keys(small)) {
  const a = median(large[k]);
  const b = median(small[k]);
  console.log(`  ${a.toFixed(3)} ms beside ${b.toFixed(3)} ms: ${(a / b).toFixed(2)}x  ${NAMES[k]}`);
}
