// The fold arrows in the gutter. The stock fold gutter asks every line in view whether it folds at
// every key (each a walk of the line's block and of the syntax tree at its end, the work growing
// with the note's depth); here a key looks again at the lines it touched and the line above each (a
// line gains or loses an arrow as the lines under it change), the other arrows move with their
// lines, and the whole view is looked at again after the key's frame is drawn.
import { RangeSet, RangeSetBuilder, StateEffect } from '@codemirror/state';
import { foldable, foldedRanges, foldEffect, language, syntaxTree, unfoldEffect } from '@codemirror/language';
import { gutter, GutterMarker, ViewPlugin } from '@codemirror/view';

// The fold range that starts at the end of the line [from, to), when it is folded.
function foldedAt(state, from, to) {
  let found = null;
  foldedRanges(state).between(from, to, (a, b) => {
    if (!found || found.from > a) found = { from: a, to: b };
  });
  return found;
}

// An arrow for each line [from, to) of `lines` (in order) that folds or is folded: {from, open}.
export function arrowsOf(state, lines) {
  const out = [];
  for (const { from, to } of lines) {
    if (foldedAt(state, from, to)) out.push({ from, open: false });
    else if (foldable(state, from, to)) out.push({ from, open: true });
  }
  return out;
}

// The lines whose arrows a change can have changed at once, as [from, to) of the new document
// inside [viewFrom, viewTo]: every line a change touched and the line above each.
export function touchedLines(state, changes, viewFrom, viewTo) {
  const { doc } = state;
  const numbers = new Set();
  changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    const first = doc.lineAt(fromB).number;
    const last = doc.lineAt(toB).number;
    for (let n = Math.max(1, first - 1); n <= last; n++) numbers.add(n);
  });
  const out = [];
  for (const n of [...numbers].sort((a, b) => a - b)) {
    const line = doc.line(n);
    if (line.to >= viewFrom && line.from <= viewTo) out.push({ from: line.from, to: line.to });
  }
  return out;
}

// The arrows after `changes` (which made `state`) from the `arrows` before them: those of the lines
// the changes touched (and the line above each) looked at again, every other one moved with its line.
export function patchArrows(state, arrows, changes, viewFrom, viewTo) {
  const lines = touchedLines(state, changes, viewFrom, viewTo);
  const again = new Set(lines.map((l) => l.from));
  const kept = [];
  for (const a of arrows) {
    const from = changes.mapPos(a.from, -1);
    if (from < viewFrom || from > viewTo) continue;
    // Not the start of a line any more (its line break deleted), or a line looked at again.
    const line = state.doc.lineAt(from);
    if (line.from !== from || again.has(from)) continue;
    kept.push({ from, open: a.open });
  }
  return [...kept, ...arrowsOf(state, lines)].sort((x, y) => x.from - y.from);
}

class Arrow extends GutterMarker {
  constructor(open, draw) {
    super();
    this.open = open;
    this.draw = draw;
  }

  eq(other) {
    return other instanceof Arrow && other.open === this.open;
  }

  toDOM() {
    return this.draw(this.open);
  }
}

// Sent once the arrows of the whole view were looked at again and came out otherwise: the gutter
// takes its markers at an update.
const arrowsRedrawn = StateEffect.define();

// `draw(open)`: the DOM of an arrow, open (the line can fold) or not (it is folded).
// `later(work)`: runs the look at the whole view once the key's frame is drawn; answers a cancel.
export function foldArrows(draw, later = afterFrame) {
  const open = new Arrow(true, draw);
  const closed = new Arrow(false, draw);
  const toSet = (list) => {
    const builder = new RangeSetBuilder();
    for (const a of list) builder.add(a.from, a.from, a.open ? open : closed);
    return builder.finish();
  };
  const inView = (view) => view.viewportLineBlocks.map((b) => ({ from: b.from, to: b.to }));
  const folding = (tr) => tr.effects.some((e) => e.is(foldEffect) || e.is(unfoldEffect));

  const arrows = ViewPlugin.fromClass(class {
    constructor(view) {
      this.view = view;
      this.set(arrowsOf(view.state, inView(view)));
      this.cancel = null;
    }

    set(list) {
      this.list = list;
      this.markers = toSet(list);
    }

    update(update) {
      const { startState, state } = update;
      // Scrolled, another language, or a block folded or unfolded (by a command, or by the caret
      // moving into it): the whole view at once. Folds only moved by an edit are looked at later.
      const foldsChanged = foldedRanges(startState) !== foldedRanges(state);
      if (update.viewportMoved || startState.facet(language) !== state.facet(language) || update.transactions.some(folding)
        || (foldsChanged && !update.docChanged)) {
        this.set(arrowsOf(state, inView(update.view)));
        this.stopLater();
        return;
      }
      if (update.docChanged) {
        const { from, to } = update.view.viewport;
        this.set(patchArrows(state, this.list, update.changes, from, to));
        this.lookLater();
      } else if (syntaxTree(startState) !== syntaxTree(state)) {
        // The parse went on beyond what it had: headings and other blocks in view may fold now.
        this.lookLater();
      }
    }

    lookLater() {
      if (this.cancel) return;
      this.cancel = later(() => {
        this.cancel = null;
        const fresh = arrowsOf(this.view.state, inView(this.view));
        if (fresh.length === this.list.length && fresh.every((a, i) => a.from === this.list[i].from && a.open === this.list[i].open)) return;
        this.set(fresh);
        this.view.dispatch({ effects: arrowsRedrawn.of(null) });
      });
    }

    stopLater() {
      if (this.cancel) this.cancel();
      this.cancel = null;
    }

    destroy() {
      this.stopLater();
    }
  });

  return [
    arrows,
    gutter({
      class: 'cm-foldGutter',
      markers: (view) => view.plugin(arrows)?.markers || RangeSet.empty,
      initialSpacer: () => closed,
      domEventHandlers: {
        click: (view, line) => {
          const folded = foldedAt(view.state, line.from, line.to);
          if (folded) {
            view.dispatch({ effects: unfoldEffect.of(folded) });
            return true;
          }
          const range = foldable(view.state, line.from, line.to);
          if (!range) return false;
          view.dispatch({ effects: foldEffect.of(range) });
          return true;
        },
      },
    }),
  ];
}

// After the next frame is drawn: a task queued from inside a frame callback runs once that frame's
// painting is done, off the key's way to the screen.
function afterFrame(work) {
  let timer = null;
  const frame = requestAnimationFrame(() => { timer = setTimeout(work, 0); });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
  };
}
