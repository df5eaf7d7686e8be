// Display maths written over several lines ("$$" alone on the lines around it) typeset in place of
// its lines while the selection is elsewhere; entering it (a click, or the caret moving in) shows
// the source. Kept like the table grid: looked at again only around changed and selected lines.
import { RangeSet, StateField } from '@codemirror/state';
import { Decoration, EditorView, WidgetType } from '@codemirror/view';

import { mathHtml, renderersReady } from './live.js';
import { FENCE, mathFenceAround } from './math_fence.js';
import { matchingLines } from '../line_scan.js';
import { timed } from '../work_timing.js';


class MathBlockWidget extends WidgetType {
  constructor(html) { super(); this.html = html; }
  eq(other) { return other.html === this.html; }
  toDOM() {
    const el = document.createElement('div');
    el.className = 'cm-math-block';
    el.innerHTML = this.html;
    return el;
  }
  ignoreEvent() { return false; }
}

// The block around line `number` as positions and its formula, or null.
function mathBlockAround(doc, number) {
  const found = mathFenceAround((n) => doc.line(n).text, doc.lines, number);
  if (!found) return null;
  const tex = doc.sliceString(doc.line(found.first + 1).from, doc.line(found.last - 1).to);
  return { from: doc.line(found.first).from, to: doc.line(found.last).to, tex };
}

function decoration(state, block) {
  if (state.selection.ranges.some((r) => r.to >= block.from && r.from <= block.to)) return null;
  const html = mathHtml(block.tex, true);
  return html ? Decoration.replace({ widget: new MathBlockWidget(html), block: true }).range(block.from, block.to) : null;
}

function scan(state) {
  const out = [];
  const { doc } = state;
  let past = 0; // the last line of the block found last
  for (const n of matchingLines(doc, (text) => FENCE.test(text))) {
    if (n <= past) continue;
    const block = mathBlockAround(doc, n);
    if (!block || doc.lineAt(block.from).number !== n) continue;
    const deco = decoration(state, block);
    if (deco) out.push(deco);
    past = doc.lineAt(block.to).number;
  }
  return RangeSet.of(out);
}

export const mathBlocks = StateField.define({
  create: (state) => scan(state),
  update: (set, tr) => timed('math', () => updateBlocks(set, tr)),
  provide: (field) => EditorView.decorations.from(field),
});

function updateBlocks(set, tr) {
  if (tr.effects.some((e) => e.is(renderersReady))) return scan(tr.state);
  if (!tr.docChanged && !tr.selection) return set;
  const { state } = tr;
  let next = set.map(tr.changes);
  const lines = new Set();
  tr.changes.iterChangedRanges((_fa, _ta, fromB, toB) => {
    const a = state.doc.lineAt(fromB).number;
    const b = state.doc.lineAt(toB).number;
    for (let n = a; n <= b && n - a < 2000; n++) lines.add(n);
  });
  for (const r of tr.startState.selection.ranges) lines.add(state.doc.lineAt(tr.changes.mapPos(r.head)).number);
  for (const r of state.selection.ranges) lines.add(state.doc.lineAt(r.head).number);
  for (const n of lines) {
    const block = mathBlockAround(state.doc, n);
    const line = state.doc.line(n);
    const from = block ? block.from : line.from;
    const to = block ? block.to : line.to;
    next = next.update({ filter: (f, t) => t < from || f > to, filterFrom: from, filterTo: to });
    const deco = block && decoration(state, block);
    if (deco) next = next.update({ add: [deco] });
  }
  return next;
}

// A click on a typeset block shows its source with the caret inside.
export const mathBlockClicks = EditorView.domEventHandlers({
  mousedown(event, view) {
    const block = event.target instanceof Element && event.target.closest('.cm-math-block');
    if (!block) return false;
    const at = view.posAtDOM(block);
    event.preventDefault();
    view.dispatch({ selection: { anchor: Math.min(view.state.doc.length, view.state.doc.lineAt(at).to + 1) } });
    view.focus();
    return true;
  },
});
