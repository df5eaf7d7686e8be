// Live rendering: the note's Markdown drawn as what it means, from the syntax tree of the visible
// ranges only. Away from the lines holding the caret or selection, heading, emphasis, strike,
// highlight, code and link marks are hidden and their text styled; everywhere, list markers draw as
// bullets, task boxes as checkboxes, tags as links, task metadata as chips, maths typeset and code
// highlighted. Decorations never change the text: the file's bytes are what was typed.
//
// A key typed rebuilds only what it can have changed: the pieces of the note the parser read again,
// the changed lines and the lines the caret left or entered. The rest of the visible decorations
// are the previous ones moved through the change; anything else (focus, scrolling, folding, the
// renderers arriving, an edit near the top where front matter lives) rebuilds the visible ranges.
import { syntaxTree } from '@codemirror/language';
import { RangeSetBuilder, StateEffect } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, WidgetType } from '@codemirror/view';

import { listMarker, taskBox, taskStateOfChar } from '../outline/outline.js';
import { piecesOfTree } from '../section_parser.js';
import { linkTarget } from '../wikilink.js';
import { hidesMark, lineMarks } from './line_marks.js';
import { timed } from '../work_timing.js';

// The export's renderers (highlighting and maths), loaded once, then every view redraws.
export const renderersReady = StateEffect.define();
// The vault's pages were listed again: links to missing notes are marked afresh.
export const pagesChanged = StateEffect.define();
let renderers = null;
let loading = null;
const waiting = new WeakSet();
function withRenderers(view, load) {
  if (renderers || !load) return renderers;
  if (waiting.has(view)) return null;
  waiting.add(view);
  loading ??= load().then((r) => {
    renderers = r || {};
    if (renderers.mathCss) {
      const style = document.createElement('style');
      style.textContent = renderers.mathCss();
      document.head.append(style);
    }
  });
  loading.then(() => { if (view.dom.isConnected) view.dispatch({ effects: renderersReady.of(null) }); });
  return null;
}

// Bullets and checkboxes carry no line number: a click finds its line from where the widget is, so
// a widget kept while lines above it come and go still acts on its own line.
class BulletWidget extends WidgetType {
  eq() { return true; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-bullet';
    el.setAttribute('aria-label', 'Select this block');
    el.textContent = '•';
    return el;
  }
  ignoreEvent() { return false; }
}

class CheckboxWidget extends WidgetType {
  constructor(state) { super(); this.state = state; }
  eq(other) { return other.state === this.state; }
  toDOM() {
    const box = document.createElement('span');
    box.className = `cm-task-box is-${this.state}`;
    box.setAttribute('role', 'checkbox');
    box.setAttribute('aria-checked', this.state === 'done' ? 'true' : this.state === 'now' ? 'mixed' : 'false');
    box.dataset.state = this.state;
    box.textContent = { todo: '', now: '◐', done: '✓', cancelled: '✕' }[this.state] ?? '';
    return box;
  }
  ignoreEvent() { return false; }
}

class HtmlWidget extends WidgetType {
  constructor(html, className, source) { super(); this.html = html; this.className = className; this.source = source; }
  eq(other) { return other.html === this.html; }
  toDOM() {
    const el = document.createElement('span');
    el.className = this.className;
    el.innerHTML = this.html;
    el.title = this.source;
    return el;
  }
}

class RuleWidget extends WidgetType {
  eq() { return true; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-rule';
    return el;
  }
}

class NoteWidget extends WidgetType {
  constructor(text) { super(); this.text = text; }
  eq(other) { return other.text === this.text; }
  toDOM() {
    const el = document.createElement('span');
    el.className = 'cm-code-note';
    el.textContent = this.text;
    return el;
  }
}

const hide = Decoration.replace({});
const mark = (cls, attributes) => Decoration.mark({ class: cls, attributes });
const lineClass = (cls, attributes) => Decoration.line({ class: cls, attributes });

// The lines the caret or selection touches: their marks stay visible for editing.
function activeLines(state) {
  const out = new Set();
  for (const r of state.selection.ranges) {
    const first = state.doc.lineAt(r.from).number;
    const last = state.doc.lineAt(r.to).number;
    for (let n = first; n <= last && n - first < 1000; n++) out.add(n);
  }
  return out;
}

const HEADING = /^(ATXHeading|SetextHeading)(\d)$/;

// Where the note's front matter ends (0: it has none).
function frontMatterEnd(state) {
  const front = /^---[ \t]*\n(?:[^\n]*\n)*?---[ \t]*(?:\n|$)/.exec(state.sliceDoc(0, Math.min(state.doc.length, 4096)));
  return front ? front[0].length : 0;
}

// The decorations of `ranges` (the visible ranges unless given); with `ranges` given, only those
// starting inside them.
export function build(view, options, ranges = view.visibleRanges) {
  const { state } = view;
  const active = activeLines(state);
  const focused = view.hasFocus;
  const isActive = (n) => focused && active.has(n);
  const pending = []; // [from, to, decoration]
  const lineDecos = new Map(); // line from → [class, attributes]
  const addLine = (from, cls, attrs) => {
    const had = lineDecos.get(from);
    // A block met again from a second range gives its lines no class twice.
    const classes = !had ? cls : ` ${had[0]} `.includes(` ${cls} `) ? had[0] : `${had[0]} ${cls}`;
    lineDecos.set(from, [classes, { ...(had?.[1] || {}), ...(attrs || {}) }]);
  };
  const tree = syntaxTree(state);
  // Front matter ("---" lines around "key: value" lines) is shown as quiet source, never as a rule
  // and a heading.
  const frontEnd = frontMatterEnd(state);
  for (let n = 1; frontEnd && n <= state.doc.lines && state.doc.line(n).from < frontEnd; n++) addLine(state.doc.line(n).from, 'cm-frontmatter cm-codeblock');
  for (const { from, to: end } of ranges) {
    const to = Math.min(end, state.doc.length);
    tree.iterate({
      from, to,
      enter: (node) => {
        const name = node.name;
        if (node.from < frontEnd && name !== 'Document') return false;
        const line = state.doc.lineAt(node.from);
        if (HEADING.test(name)) addLine(line.from, `cm-heading cm-h${HEADING.exec(name)[2]}`);
        if (name === 'FencedCode') {
          codeBlock(state, node, pending, addLine, isActive, view, options);
          return false;
        }
        if (name === 'Blockquote') {
          for (let n = line.number; n <= state.doc.lineAt(node.to).number; n++) addLine(state.doc.line(n).from, 'cm-quote-line');
          const callout = /^\s*>\s*\[!([\w-]+)\]/.exec(line.text);
          if (callout) addLine(line.from, `cm-callout cm-callout-${callout[1].toLowerCase()}`, { 'data-callout': callout[1].toLowerCase() });
        }
        if (name === 'HorizontalRule' && !isActive(line.number)) {
          pending.push([node.from, node.to, Decoration.replace({ widget: new RuleWidget() })]);
          return false;
        }
        if (name === 'Highlight') pending.push([node.from, node.to, mark('cm-highlight')]);
        if (name === 'Strikethrough') pending.push([node.from, node.to, mark('cm-strike')]);
        if (name === 'Table') {
          const last = state.doc.lineAt(node.to).number;
          for (let n = line.number; n <= last; n++) {
            const row = state.doc.line(n);
            const kind = n === line.number ? 'cm-table-head' : n === line.number + 1 ? 'cm-table-delim' : 'cm-table-body';
            addLine(row.from, `cm-table-row ${kind}`);
          }
        }
        if (name === 'TableDelimiter') pending.push([node.from, node.to, mark('cm-table-pipe')]);
        if (name === 'HeaderMark' && !isActive(line.number) && /^ATX/.test(node.node.parent?.name || '')) {
          // "## " goes with its space; a closing "##" with the space before it.
          let end = node.to;
          let start = node.from;
          if (state.sliceDoc(end, end + 1) === ' ') end++;
          else if (start > line.from && state.sliceDoc(start - 1, start) === ' ') start--;
          pending.push([start, end, hide]);
          return;
        }
        if (hidesMark(name, node.node.parent?.name, isActive(line.number)) && name !== 'HeaderMark'
          && (name !== 'LinkMark' && name !== 'URL' || isInlineLink(state, node.node.parent))) {
          if (node.to > node.from) pending.push([node.from, node.to, hide]);
          return;
        }
        if (name === 'Link' && !isActive(line.number) && isInlineLink(state, node.node)) pending.push([node.from, node.to, mark('cm-link-text')]);
      },
    });
    // Line by line: list markers, task boxes and the marks the tree does not carry.
    let pos = from;
    while (pos <= to) {
      const line = state.doc.lineAt(pos);
      pos = line.to + 1;
      // Inside a fenced block every line is code: no bullets, tags or maths there.
      if (lineDecos.get(line.from)?.[0].includes('cm-codeblock')) continue;
      // A display formula over several lines is typeset by its own field, once the renderers are here.
      if (/^\s*\$\$\s*$/.test(line.text)) withRenderers(view, options.loadRenderers);
      listLine(line, pending, addLine);
      for (const m of lineMarks(line.text)) {
        const a = line.from + m.from;
        const b = line.from + m.to;
        if (m.kind === 'tag') pending.push([a, b, mark('cm-tag', { 'data-tag': m.value })]);
        else if (m.kind === 'chip') pending.push([a, b, mark('cm-chip')]);
        else if (m.kind === 'footnote') pending.push([a, b, mark('cm-footnote')]);
        else if (m.kind === 'wikilink') {
          if (!isActive(line.number)) {
            pending.push([a, line.from + m.shownFrom, hide]);
            pending.push([b - 2, b, hide]);
          }
          const target = linkTarget(m.value);
          // "[[#Heading]]" names a place in this very note, never a missing one.
          if (target !== '' && options.pageMissing?.(target)) {
            // Dimmed in place until the shared style sheets carry a look for it.
            pending.push([a, b, mark('cm-wikilink cm-link-missing', {
              title: `No note "${target}" yet: following the link makes it`, style: 'opacity: 0.6',
            })]);
          } else {
            pending.push([a, b, mark('cm-wikilink')]);
          }
        }
        else if (m.kind === 'footnote-def') addLine(line.from, 'cm-footnote-def');
        else if (m.kind === 'math' || m.kind === 'math-display') {
          const html = !isActive(line.number) && withRenderers(view, options.loadRenderers) && mathHtml(m.value, m.kind === 'math-display');
          pending.push([a, b, html ? Decoration.replace({ widget: new HtmlWidget(html, 'cm-math', m.value) }) : mark('cm-math-source')]);
        }
      }
    }
  }
  if (ranges === view.visibleRanges) return assemble(pending, lineDecos);
  const inRanges = (pos) => inside(ranges, pos);
  const lines = new Map([...lineDecos].filter(([from]) => inRanges(from)));
  return assemble(pending.filter(([from]) => inRanges(from)), lines);
}

// Whether `pos` lies in one of the sorted, disjoint `ranges` ([from, to), a point range holding its from).
function inside(ranges, pos) {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const r = ranges[mid];
    if (pos < r.from) hi = mid - 1;
    else if (pos >= r.to && !(pos === r.from)) lo = mid + 1;
    else return true;
  }
  return false;
}

// Sorted, merged, widened to whole lines (each up to the next line's start) and cut to `within`.
function wholeLines(doc, spans, within) {
  const lines = spans.map(([a, b]) => {
    const first = doc.lineAt(Math.max(0, Math.min(a, doc.length)));
    const last = doc.lineAt(Math.max(0, Math.min(Math.max(a, b), doc.length)));
    return [first.from, Math.min(doc.length, last.to + 1)];
  }).sort((x, y) => x[0] - y[0]);
  const merged = [];
  for (const [a, b] of lines) {
    const top = merged[merged.length - 1];
    if (top && a <= top[1]) top[1] = Math.max(top[1], b);
    else merged.push([a, b]);
  }
  const out = [];
  for (const [a, b] of merged) {
    for (const v of within) {
      const from = Math.max(a, v.from);
      const to = Math.min(b, v.to);
      // A range reaching the note's end holds what sits at the end too.
      if (from < to || (from === to && a === b)) out.push({ from, to: to === doc.length ? to + 1 : to });
    }
  }
  return out.sort((x, y) => x.from - y.from);
}

// More than this much newly in view is built whole rather than pieced together.
const JUMP = 16384;

// What an update can have changed, as whole-line ranges of the new document inside the visible
// ranges; null when everything visible is to be built again.
function changedRanges(update, builtRanges) {
  const { startState, state, view } = update;
  if (update.focusChanged || update.transactions.some((tr) => tr.effects.some((e) => e.is(renderersReady) || e.is(pagesChanged)))) return null;
  const visible = view.visibleRanges;
  const mapped = builtRanges.map((r) => ({ from: update.changes.mapPos(r.from, -1), to: update.changes.mapPos(r.to, 1) }));
  // What scrolled into view is built; what left it keeps its decorations, unseen, until it comes back
  // into view and is built again.
  const spans = uncovered(visible, mapped);
  if (spans.reduce((n, [a, b]) => n + b - a, 0) > JUMP) return null;
  // Front matter changes how the lines it holds are drawn: a change to it, or one that makes or
  // unmakes it, rebuilds everything.
  const front = frontMatterEnd(state);
  if (update.docChanged && update.changes.mapPos(frontMatterEnd(startState), 1) !== front) return null;
  let inFront = false;
  update.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    if (fromB <= front) inFront = true;
    spans.push([fromB, toB]);
  });
  if (inFront && front > 0) return null;
  const before = syntaxTree(startState);
  const after = syntaxTree(state);
  if (before !== after) {
    const old = piecesOfTree(before);
    const now = piecesOfTree(after);
    if (!old.length || !now.length) return null;
    // In a piece parsed again, a top-level block the same as before (its kind and place, moved
    // through the change) and away from the change draws as before: its text and bounds decide it.
    // Only pieces in view matter: nothing is drawn elsewhere, and a tree that reaches less far than
    // the one before (a parse stopped at the viewport) leaves many pieces behind.
    // Only the pieces around the view are looked at (a long note has thousands): the new ones in
    // view, and the old ones whose text was in view or that the change touched. A piece taken over
    // unchanged is in view in both trees or in neither.
    const lo = visible.length ? visible[0].from : 0;
    const hi = visible.length ? visible[visible.length - 1].to : 0;
    const seen = (p) => p.from <= hi && p.from + p.length >= lo;
    const nowNear = piecesAround(now, lo, hi);
    const back = update.changes.invertedDesc;
    const oldNear = new Set(piecesAround(old, back.mapPos(lo, -1), back.mapPos(hi, 1)));
    update.changes.iterChangedRanges((fromA, toA) => { for (const p of piecesAround(old, fromA, toA)) oldNear.add(p); });
    const kept = new Set([...oldNear].map((p) => p.tree));
    const still = new Set(nowNear.map((p) => p.tree));
    const gone = new Map();
    for (const p of oldNear) {
      if (still.has(p.tree) || !seen({ from: update.changes.mapPos(p.from, 1), length: p.length })) continue;
      for (const [name, a, b] of blocksOf(p)) {
        const from = update.changes.mapPos(a, 1);
        const to = update.changes.mapPos(b, -1);
        gone.set(`${name} ${from} ${to}`, [from, to]);
      }
    }
    const touched = [];
    update.changes.iterChangedRanges((fromA, toA, fromB, toB) => touched.push([fromB, toB]));
    for (const p of nowNear) {
      if (kept.has(p.tree) || !seen(p)) continue;
      for (const [name, a, b] of blocksOf(p)) {
        const key = `${name} ${a} ${b}`;
        if (gone.has(key) && !touched.some(([x, y]) => x <= b && y >= a)) gone.delete(key);
        else spans.push([a, b]);
      }
    }
    // Blocks with no like among the new ones: their old decorations go.
    for (const span of gone.values()) spans.push(span);
    // Text one tree reaches and the other does not.
    const reached = update.changes.mapPos(before.length, 1);
    if (reached !== after.length) spans.push([Math.min(reached, after.length), state.doc.length]);
  }
  // The lines the caret or selection left and the ones it entered.
  if (view.hasFocus) {
    const was = new Set();
    for (const n of activeLines(startState)) {
      const line = startState.doc.line(n);
      const at = update.changes.mapPos(line.from, 1);
      was.add(state.doc.lineAt(at).number);
    }
    const is = activeLines(state);
    for (const n of was) if (!is.has(n)) spans.push([state.doc.line(n).from, state.doc.line(n).to]);
    for (const n of is) if (!was.has(n)) spans.push([state.doc.line(n).from, state.doc.line(n).to]);
  }
  if (front > 0 && spans.some(([a]) => a < front)) return null;
  return wholeLines(state.doc, spans, visible);
}

// The pieces (sorted, end to end) that reach into [from, to], with one more on either side.
function piecesAround(pieces, from, to) {
  const lo = pieces.firstEndingAfter(from - 1);
  let end = Math.max(0, lo - 1);
  while (end < pieces.length && pieces.starts[end] <= to) end++;
  return pieces.slice(Math.max(0, lo - 1), Math.min(pieces.length, end + 1));
}

// The top-level blocks of a piece as [name, from, to] in the note.
function blocksOf(piece) {
  const out = [];
  const cursor = piece.tree.cursor();
  if (cursor.firstChild()) {
    do out.push([cursor.name, piece.from + cursor.from, piece.from + cursor.to]); while (cursor.nextSibling());
  }
  return out;
}

// The parts of the sorted `ranges` no range of the sorted `covered` holds, as [from, to] pairs.
function uncovered(ranges, covered) {
  const out = [];
  let i = 0;
  for (const { from, to } of ranges) {
    let at = from;
    while (i < covered.length && covered[i].to <= at) i++;
    for (let j = i; j < covered.length && covered[j].from < to; j++) {
      if (covered[j].from > at) out.push([at, covered[j].from]);
      at = Math.max(at, covered[j].to);
    }
    if (at < to) out.push([at, to]);
  }
  return out;
}

// The live decorations of one view, kept up to date update by update.
export class LiveDecorations {
  constructor(view, options) {
    this.options = options;
    this.decorations = build(view, options);
    this.built = view.visibleRanges;
  }

  update(update) {
    timed('live', () => this.take(update));
  }

  take(update) {
    if (!(update.docChanged || update.viewportChanged || update.selectionSet || update.focusChanged
      || syntaxTree(update.startState) !== syntaxTree(update.state)
      || update.transactions.some((tr) => tr.effects.some((e) => e.is(renderersReady) || e.is(pagesChanged))))) return;
    const ranges = changedRanges(update, this.built);
    this.built = update.view.visibleRanges;
    this.rebuilt = ranges; // what the last update built again: null for everything visible
    if (ranges === null) {
      this.decorations = build(update.view, this.options);
      return;
    }
    if (ranges.length === 0) {
      this.decorations = this.decorations.map(update.changes);
      return;
    }
    const fresh = [];
    build(update.view, this.options, ranges).between(0, update.state.doc.length, (from, to, deco) => {
      fresh.push(deco.range(from, to));
    });
    // Only the chunks of the set around the rebuilt ranges are touched.
    this.decorations = this.decorations.map(update.changes).update({
      filter: (from) => !inside(ranges, from),
      filterFrom: ranges[0].from,
      filterTo: ranges[ranges.length - 1].to,
      add: fresh,
    });
  }
}

// "[text](url)": its marks and address hide. A wiki link's brackets ("[[page]]") and a bare "[text]"
// stay as typed.
function isInlineLink(state, link) {
  if (!link || !link.getChild('URL')) return false;
  return state.sliceDoc(link.from - 1, link.from) !== '[' && state.sliceDoc(link.from, link.from + 2) !== '[[';
}

export function mathHtml(tex, display) {
  try {
    return renderers?.math ? renderers.math(tex, display) : null;
  } catch (_) {
    return null; // a formula that does not read stays source
  }
}

function listLine(line, pending, addLine) {
  const marker = listMarker(line.text);
  if (!marker) return;
  const box = taskBox(line.text);
  const hang = marker.to + (box ? 4 : 0);
  addLine(line.from, box ? 'cm-list-line cm-task-line' : 'cm-list-line', { style: `--hang:${hang - marker.indent}ch;--indent:${marker.indent}ch` });
  const bullet = /^[-*+]$/.test(marker.marker);
  if (box) {
    const state = taskStateOfChar(box.char) ?? 'todo';
    if (bullet) pending.push([line.from + marker.from, line.from + marker.to, hide]);
    pending.push([line.from + box.at - 1, line.from + box.at + 2, Decoration.replace({ widget: new CheckboxWidget(state) })]);
    if (state === 'done' || state === 'cancelled') pending.push([line.from + box.at + 2, line.to, mark(`cm-task-${state}`)]);
  } else if (bullet) {
    pending.push([line.from + marker.from, line.from + marker.from + 1, Decoration.replace({ widget: new BulletWidget() })]);
  } else {
    pending.push([line.from + marker.from, line.from + marker.to, mark('cm-ordered')]);
  }
}

// A fenced code block: its lines boxed, its code highlighted by the language its fence names,
// a diagram's fence noted as shown as source.
function codeBlock(state, node, pending, addLine, isActive, view, options) {
  const first = state.doc.lineAt(node.from);
  const last = state.doc.lineAt(node.to);
  for (let n = first.number; n <= last.number; n++) addLine(state.doc.line(n).from, 'cm-codeblock');
  const lang = (/^\s*(?:```+|~~~+)\s*([\w+#.-]*)/.exec(first.text) || [])[1]?.toLowerCase() || '';
  if (lang === 'mermaid') {
    pending.push([first.to, first.to, Decoration.widget({ widget: new NoteWidget('diagram, shown as its source'), side: 1 })]);
    return;
  }
  if (!lang || last.number - first.number < 2) return;
  const loaded = withRenderers(view, options.loadRenderers);
  if (!loaded?.highlight) return;
  const codeFrom = state.doc.line(first.number + 1).from;
  const codeTo = /^\s*(```|~~~)/.test(last.text) ? state.doc.line(last.number - 1).to : last.to;
  if (codeTo <= codeFrom || codeTo - codeFrom > 200000) return;
  let html;
  try {
    html = loaded.highlight(state.sliceDoc(codeFrom, codeTo), lang);
  } catch (_) {
    html = null;
  }
  if (!html) return;
  for (const [a, b, cls] of spansOfHtml(html)) pending.push([codeFrom + a, codeFrom + b, mark(cls)]);
}

// The highlighter's HTML as [from, to, classes] over the source text it came from.
function spansOfHtml(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const out = [];
  let offset = 0;
  const walk = (node, classes) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        const len = child.data.length;
        if (classes.length && len) out.push([offset, offset + len, classes.join(' ')]);
        offset += len;
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        walk(child, child.className ? [...classes, child.className] : classes);
      }
    }
  };
  walk(tpl.content, []);
  return out;
}

function assemble(pending, lineDecos) {
  const all = [];
  for (const [from, [cls, attributes]] of lineDecos) all.push([from, from, lineClass(cls, attributes)]);
  all.push(...pending);
  return assembleSorted(all);
}

function assembleSorted(all) {
  // Ranges sorted, and replaced ranges never overlapping one another.
  all.sort((a, b) => a[0] - b[0] || (a[2].startSide ?? 0) - (b[2].startSide ?? 0) || a[1] - b[1]);
  const builder = new RangeSetBuilder();
  let replacedTo = -1;
  for (const [from, to, deco] of all) {
    if (from === to && !deco.point) continue; // an empty mark draws nothing
    const replaces = deco.spec?.widget !== undefined && from !== to || deco === hide;
    if (replaces) {
      if (from < replacedTo) continue;
      replacedTo = to;
    } else if (from < replacedTo && from !== to && to <= replacedTo) continue;
    try {
      builder.add(from, to, deco);
    } catch (_) {
      // An order the builder refuses (two decorations at one point on other sides) is skipped.
    }
  }
  return builder.finish();
}

// options: {loadRenderers: () => Promise<{highlight, math}>, onTag(name), onCheckbox(line), onBullet(line),
// pageMissing(target): whether a wiki link's page does not exist (dispatch pagesChanged when that changes)}
export function liveRendering(options = {}) {
  const plugin = ViewPlugin.define((view) => new LiveDecorations(view, options), { decorations: (v) => v.decorations });
  const clicks = EditorView.domEventHandlers({
    mousedown: (event, view) => {
      const target = event.target;
      if (!(target instanceof Element) || event.button !== 0) return false;
      const box = target.closest('.cm-task-box');
      if (box) {
        event.preventDefault();
        options.onCheckbox?.(lineOfWidget(view, box));
        return true;
      }
      const bullet = target.closest('.cm-bullet');
      if (bullet) {
        event.preventDefault();
        options.onBullet?.(lineOfWidget(view, bullet));
        return true;
      }
      const tag = target.closest('.cm-tag');
      if (tag && !event.shiftKey && !isCaretLine(view, tag)) {
        event.preventDefault();
        options.onTag?.(tag.dataset.tag);
        return true;
      }
      return false;
    },
  });
  return [plugin, clicks];
}

// The number of the line a bullet or checkbox is drawn on.
function lineOfWidget(view, el) {
  return view.state.doc.lineAt(view.posAtDOM(el)).number;
}

// A tag on the line being edited places the caret like any text; elsewhere a click opens it.
function isCaretLine(view, el) {
  const pos = view.posAtDOM(el);
  const line = view.state.doc.lineAt(pos);
  return view.hasFocus && activeLines(view.state).has(line.number);
}
