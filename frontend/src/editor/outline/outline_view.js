// The outliner in the editor: blocks move and re-indent with everything nested under them, a bullet
// click selects its block and Shift+↑/↓ then grows the selection a block at a time, folds get arrows
// and are kept per note in the core's collapsed-block store, and in an Outliner note Enter on an
// empty bullet starts another.
import { Annotation, EditorSelection } from '@codemirror/state';
import {
  codeFolding, foldEffect, foldService, foldable, foldedRanges, unfoldEffect,
} from '@codemirror/language';
import { EditorView } from '@codemirror/view';

import {
  blockEnd, foldKey, headingLevel, isBlank, listMarker, moveBlock, shiftBlock,
} from './outline.js';
import { timed } from '../work_timing.js';
import { foldArrows } from './fold_arrows.js';

// The document's lines as an array-like view, read only where a function looks, and each line
// from the document once (the functions over lines look at a line several times). `known`, a line
// of the document already in hand, is not read again.
export function docLines(doc, known = null) {
  const read = new Map(known ? [[known.number - 1, known.text]] : []);
  return new Proxy([], {
    get(target, key) {
      if (key === 'length') return doc.lines;
      if (typeof key === 'string' && /^\d+$/.test(key)) {
        const i = Number(key);
        let text = read.get(i);
        if (text === undefined) read.set(i, text = doc.line(i + 1).text);
        return text;
      }
      if (key === 'slice') return (from = 0, to = doc.lines) => {
        const out = [];
        for (let i = from; i < Math.min(to, doc.lines); i++) out.push(doc.line(i + 1).text);
        return out;
      };
      return Reflect.get(target, key);
    },
  });
}

// Replaces lines [first, end) (0-based) with `lines` and selects [selFirst, selEnd) of the result.
function replaceLines(view, first, end, lines, selection) {
  const { doc } = view.state;
  const from = doc.line(first + 1).from;
  const to = doc.line(end).to;
  const insert = lines.join('\n');
  view.dispatch({
    changes: { from, to, insert },
    selection: selection(from),
    scrollIntoView: true,
    userEvent: 'move.line',
  });
}

function selectedLines(state) {
  const { from, to } = state.selection.main;
  const first = state.doc.lineAt(from);
  let last = state.doc.lineAt(to);
  // A selection ending at the start of a line does not take that line.
  if (to > from && to === last.from && last.number > first.number) last = state.doc.line(last.number - 1);
  return { first: first.number - 1, last: last.number - 1 };
}

// Alt+↑/↓ and the move commands: the selected blocks trade places with their neighbour.
export function moveBlockCommand(dir) {
  return (view) => {
    const { state } = view;
    const { first, last } = selectedLines(state);
    const lines = state.doc.toJSON();
    const moved = moveBlock(lines, first, last, dir);
    if (!moved) return true;
    const lo = Math.min(first, moved.first);
    const hi = Math.max(moved.end, blockEndOf(lines, first, last));
    const { anchor, head } = state.selection.main;
    const firstFrom = state.doc.line(first + 1).from;
    const offsetOf = (pos) => pos - firstFrom;
    replaceLines(view, lo, hi, moved.lines.slice(lo, hi), (from) => {
      // The moved lines' new start, in the replaced range's coordinates.
      let start = from;
      for (let i = lo; i < moved.first; i++) start += moved.lines[i].length + 1;
      return EditorSelection.range(start + offsetOf(anchor), start + offsetOf(head));
    });
    return true;
  };
}

function blockEndOf(lines, first, last) {
  let end = last + 1;
  for (let i = first; i <= last; i++) end = Math.max(end, blockEnd(lines, i));
  return end;
}

// Indent (+1) or outdent (-1) list blocks with their children. False when the caret's line is no
// list item, so Tab keeps its plain meaning there.
export function shiftBlockCommand(dir, { listsOnly = false } = {}) {
  return (view) => {
    const { state } = view;
    const { first, last } = selectedLines(state);
    if (listsOnly && !listMarker(state.doc.line(first + 1).text)) return false;
    const lines = state.doc.toJSON();
    const shifted = shiftBlock(lines, first, last, dir);
    if (!shifted) return true;
    const delta = shifted.lines[0].length - lines[first].length;
    const { anchor, head } = state.selection.main;
    const firstLine = state.doc.line(first + 1);
    const lastOld = state.doc.line(shifted.end);
    const map = (pos) => {
      if (pos <= firstLine.to) return Math.max(firstLine.from, pos + delta);
      // Later lines: keep the distance from the end of the changed range.
      const newLength = shifted.lines.join('\n').length;
      return Math.max(firstLine.from, firstLine.from + newLength - (lastOld.to - pos));
    };
    view.dispatch({
      changes: { from: firstLine.from, to: lastOld.to, insert: shifted.lines.join('\n') },
      selection: EditorSelection.range(map(anchor), map(head)),
      userEvent: 'input.indent',
    });
    return true;
  };
}

// The lines of the block at line `index` (0-based) as a selection from its start to its end.
export function blockSelection(state, index) {
  const lines = docLines(state.doc);
  const end = blockEnd(lines, index);
  return EditorSelection.range(state.doc.line(index + 1).from, state.doc.line(end).to);
}

// Whether the selection is whole blocks (as a bullet click leaves it).
function isBlockSelection(state) {
  const { anchor, head, from, to } = state.selection.main;
  if (from === to) return false;
  const a = state.doc.lineAt(anchor);
  const h = state.doc.lineAt(head);
  return anchor === a.from && head === h.to && head > anchor;
}

// Shift+↓/↑ after a bullet click: the block selection grows by the next block, or shrinks back.
export function extendBlockSelection(dir) {
  return (view) => {
    const { state } = view;
    if (!isBlockSelection(state)) return false;
    const { anchor, head } = state.selection.main;
    const lines = docLines(state.doc);
    const headLine = state.doc.lineAt(head).number - 1;
    const anchorLine = state.doc.lineAt(anchor).number - 1;
    if (dir > 0) {
      let next = headLine + 1;
      while (next < lines.length && isBlank(lines[next])) next++;
      if (next >= lines.length) return true;
      const end = blockEnd(lines, next);
      view.dispatch({ selection: EditorSelection.range(anchor, state.doc.line(end).to), scrollIntoView: true });
      return true;
    }
    // Shrink: drop the last block of the selection, down to the first one.
    let start = anchorLine;
    let lastStart = anchorLine;
    while (start <= headLine) {
      lastStart = start;
      start = blockEnd(lines, start);
      while (start <= headLine && isBlank(lines[start])) start++;
    }
    if (lastStart === anchorLine) return true;
    let endLine = lastStart - 1;
    while (endLine > anchorLine && isBlank(lines[endLine])) endLine--;
    view.dispatch({ selection: EditorSelection.range(anchor, state.doc.line(endLine + 1).to), scrollIntoView: true });
    return true;
  };
}

// Fold ranges for list items and indented lines with children (headings fold by the language's
// own sections).
const outlineFolding = foldService.of((state, lineStart, lineEnd) => timed('folds', () => foldRange(state, lineStart, lineEnd)));

// Asked for every line in view at every key: the block's end is found once, each line read once.
function foldRange(state, lineStart, lineEnd) {
  const line = state.doc.lineAt(lineStart);
  if (headingLevel(line.text) > 0 || isBlank(line.text)) return null;
  const index = line.number - 1;
  const end = blockEnd(docLines(state.doc, line), index);
  if (end <= index + 1) return null;
  return { from: lineEnd, to: state.doc.line(end).to };
}

// The fold arrows: drawn in the gutter for every foldable line, turned by its state.
function arrow(open) {
  const el = document.createElement('span');
  el.className = 'cm-fold-arrow' + (open ? '' : ' is-folded');
  el.textContent = open ? '▾' : '▸';
  el.title = open ? 'Fold' : 'Unfold';
  return el;
}

// Folds of the note, read when it opens and written as they change.
export function foldPersistence(store) {
  return EditorView.updateListener.of((update) => {
    for (const tr of update.transactions) {
      for (const effect of tr.effects) {
        if (!effect.is(foldEffect) && !effect.is(unfoldEffect)) continue;
        if (tr.annotation(restoringFolds)) continue;
        const lines = docLines(update.state.doc);
        const index = update.state.doc.lineAt(effect.value.from).number - 1;
        store(foldKey(lines, index), effect.is(foldEffect));
      }
    }
  });
}

const restoringFolds = Annotation.define();

// Folds the blocks whose keys were kept for the note.
export function restoreFolds(view, keys) {
  if (!keys || keys.length === 0) return;
  const wanted = new Set(keys);
  const { state } = view;
  const lines = docLines(state.doc);
  const effects = [];
  const seen = new Map();
  for (let i = 0; i < state.doc.lines; i++) {
    const text = lines[i].trim();
    const n = seen.get(text) ?? 0;
    seen.set(text, n + 1);
    if (!wanted.has(`${n}:${text}`.slice(0, 200))) continue;
    const line = state.doc.line(i + 1);
    const range = foldable(state, line.from, line.to);
    if (range) effects.push(foldEffect.of(range));
  }
  if (effects.length) view.dispatch({ effects, annotations: restoringFolds.of(true) });
}

// The fold commands of the key map: the block at the caret, or every block.
export function foldAt(view, fold) {
  const line = view.state.doc.lineAt(view.state.selection.main.head);
  if (fold) {
    const range = foldable(view.state, line.from, line.to);
    if (range) view.dispatch({ effects: foldEffect.of(range) });
    return true;
  }
  const effects = [];
  foldedRanges(view.state).between(line.from, line.to + 1, (from, to) => {
    if (from >= line.from && from <= line.to) effects.push(unfoldEffect.of({ from, to }));
  });
  if (effects.length) view.dispatch({ effects });
  return true;
}

export function foldEverything(view, fold) {
  const { state } = view;
  const effects = [];
  if (fold) {
    for (let n = 1; n <= state.doc.lines; n++) {
      const line = state.doc.line(n);
      const range = foldable(state, line.from, line.to);
      if (range) effects.push(foldEffect.of(range));
    }
  } else {
    foldedRanges(state).between(0, state.doc.length, (from, to) => { effects.push(unfoldEffect.of({ from, to })); });
  }
  if (effects.length) view.dispatch({ effects });
  return true;
}

// Enter in an Outliner on an empty bullet adds another bullet instead of ending the list.
export function outlinerEnter(isOutliner) {
  return (view) => {
    if (!isOutliner()) return false;
    const { state } = view;
    const range = state.selection.main;
    if (!range.empty) return false;
    const line = state.doc.lineAt(range.head);
    const marker = listMarker(line.text);
    if (!marker || line.text.slice(marker.to).trim() !== '' || range.head !== line.to) return false;
    const insert = '\n' + line.text;
    view.dispatch({ changes: { from: line.to, insert }, selection: { anchor: line.to + insert.length }, userEvent: 'input' });
    return true;
  };
}

// Each fold arrow's box laid out on its own: without it, every key typed in a long note laid the
// gutter (as tall as the whole note) out again, a frame or two lost per key.
const gutterContainment = EditorView.theme({ '.cm-gutterElement': { contain: 'layout style' } });

// `arrows`: false leaves the fold arrows' gutter out (folds still work by the keys).
export function outlineExtensions({ arrows = true } = {}) {
  return [
    outlineFolding,
    codeFolding({ placeholderText: '…' }),
    arrows ? [foldArrows(arrow), gutterContainment] : [],
  ];
}
