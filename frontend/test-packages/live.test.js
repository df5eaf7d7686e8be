// The live decorations kept up to date key by key against the same decorations built afresh, over a
// fixed run of random edits and caret moves in a note of headings, lists, tasks, quotes, code and marks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { Language, LanguageSupport, ensureSyntaxTree } from '@codemirror/language';
import { EditorSelection, EditorState } from '@codemirror/state';

import { Highlight } from '../src/editor/decorations/highlight_syntax.js';
import { build, LiveDecorations } from '../src/editor/decorations/live.js';
import { SectionParser } from '../src/editor/section_parser.js';

const support = markdown({ base: markdownLanguage, extensions: [Highlight] });
// Small pieces (an edit changes few blocks of its piece) and the editor's own size (many).
const languageOf = (minPiece) => new LanguageSupport(
  new Language(support.language.data, new SectionParser(support.language.parser, { minPiece }), [], 'markdown'),
  support.support);

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Each decoration as its place and what it draws, comparable between two sets.
function listed(set, doc) {
  const out = [];
  set.between(0, doc.length, (from, to, deco) => { out.push({ from, to, deco }); });
  return out;
}

// `shown`: only decorations starting there are compared (what the window draws).
function assertSame(kept, fresh, state, what, shown = null) {
  const seen = (d) => !shown || shown.some((r) => d.from >= r.from && d.from < r.to);
  const a = listed(kept, state.doc).filter(seen);
  const b = listed(fresh, state.doc).filter(seen);
  const n = Math.max(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a[i];
    const y = b[i];
    if (x && y && x.from === y.from && x.to === y.to && x.deco.eq(y.deco)) continue;
    const show = (d) => (d ? `${d.from}-${d.to} ${JSON.stringify(d.deco.spec?.class ?? d.deco.spec?.widget?.constructor.name ?? 'hide')}` : 'none');
    assert.fail(`${what}: decoration ${i} kept ${show(x)}, built afresh ${show(y)}\n${JSON.stringify(state.doc.toString())}`);
  }
}

const BLOCK = [
  '## A section', '', '- a parent with **bold** and ==highlight== #tag', '  - a child [[link]]',
  '    - a grandchild `code`', '- [ ] a task ⏱ 1h [due:: 2027-01-01]', '- [x] done task', '',
  '> a quote', '> more', '', '1. one', '2. two', '', '```js', 'let x = 1;', '```', '', '---',
  'a [link](http://x) and ~~strike~~ text', '',
].join('\n');
const SNIPPETS = ['x', '\n', '\n\n', '- ', '## ', '**', '`', '```', '[ ] ', '==', '#t ', '> ', '~~', '[[a]]', '---\n'];

for (const minPiece of [64, 4096]) test(`decorations kept across edits and caret moves are the ones built afresh (pieces of ${minPiece})`, () => {
  const language = languageOf(minPiece);
  const next = random(76);
  // Front matter first: changes inside it rebuild everything, changes after it only what they touch.
  let state = EditorState.create({ doc: `---\ntags: a\n---\n${BLOCK.repeat(120)}`, extensions: [language] });
  ensureSyntaxTree(state, state.doc.length, 1e9);
  const whole = () => [{ from: 0, to: state.doc.length }];
  const view = { state, visibleRanges: whole(), hasFocus: true };
  const live = new LiveDecorations(view, {});
  let incremental = 0;
  for (let step = 0; step < 200; step++) {
    const len = state.doc.length;
    // Now and then at the very start, where front matter is made, changed or unmade.
    const at = next() < 0.1 ? Math.floor(next() * 24) : Math.floor(next() * len);
    const spec = {};
    const roll = next();
    if (roll < 0.7) {
      const to = next() < 0.6 ? at : Math.min(len, at + Math.floor(next() * 20));
      const insert = next() < 0.85 ? SNIPPETS[Math.floor(next() * SNIPPETS.length)] : '';
      spec.changes = { from: at, to, insert };
      spec.selection = EditorSelection.cursor(at + insert.length);
    } else {
      spec.selection = next() < 0.5 ? EditorSelection.cursor(at) : EditorSelection.range(at, Math.min(len, at + 300));
    }
    const tr = state.update(spec);
    const startState = state;
    state = tr.state;
    ensureSyntaxTree(state, state.doc.length, 1e9);
    view.state = state;
    view.visibleRanges = whole();
    live.update({
      view, startState, state, changes: tr.changes, transactions: [tr], docChanged: tr.docChanged,
      selectionSet: !!tr.selection, focusChanged: false, viewportChanged: false,
    });
    if (live.rebuilt !== null) incremental++;
    assertSame(live.decorations, build(view, {}), state, `step ${step}`);
  }
  // Most steps rebuild a few lines only (the rest fall back to a whole rebuild, which must not be all).
  assert.ok(incremental > 130, `only ${incremental} of 200 steps were kept in part`);
});

// With small pieces the view holds few of the note's many pieces: only those near it are looked at.
for (const minPiece of [64, 4096]) test(`decorations kept while the view scrolls and keys are typed are the ones built afresh where shown (pieces of ${minPiece})`, () => {
  const language = languageOf(minPiece);
  const next = random(77);
  let state = EditorState.create({ doc: BLOCK.repeat(120), extensions: [language] });
  ensureSyntaxTree(state, state.doc.length, 1e9);
  let top = 3000;
  const shown = () => [{ from: state.doc.lineAt(top).from, to: state.doc.lineAt(Math.min(state.doc.length, top + 3000)).to }];
  const view = { state, visibleRanges: shown(), hasFocus: true };
  const live = new LiveDecorations(view, {});
  let incremental = 0;
  for (let step = 0; step < 200; step++) {
    const startState = state;
    const scroll = next() < 0.4;
    let tr;
    if (scroll) {
      top = Math.max(0, top + Math.floor((next() - 0.5) * 2000));
      tr = state.update({});
    } else {
      const range = view.visibleRanges[0];
      const at = range.from + Math.floor(next() * (range.to - range.from));
      const insert = SNIPPETS[Math.floor(next() * SNIPPETS.length)];
      tr = state.update({ changes: { from: at, insert }, selection: EditorSelection.cursor(at + insert.length) });
      top = tr.changes.mapPos(top);
    }
    state = tr.state;
    ensureSyntaxTree(state, state.doc.length, 1e9);
    view.state = state;
    const before = view.visibleRanges;
    view.visibleRanges = shown();
    const moved = before[0].from !== view.visibleRanges[0].from || before[0].to !== view.visibleRanges[0].to;
    live.update({
      view, startState, state, changes: tr.changes, transactions: [tr], docChanged: tr.docChanged,
      selectionSet: !!tr.selection, focusChanged: false, viewportChanged: moved || tr.docChanged,
    });
    if (live.rebuilt !== null) incremental++;
    assertSame(live.decorations, build(view, {}), state, `step ${step}`, view.visibleRanges);
  }
  assert.ok(incremental > 120, `only ${incremental} of 200 steps were kept in part`);
});
