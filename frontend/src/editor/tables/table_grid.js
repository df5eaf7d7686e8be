// Tables away from the caret drawn as a grid: each pipe table the selection does not touch is
// shown as an HTML table in place of its lines, and a click on a cell puts the caret into that cell
// of the source. The field keeps its decorations across edits and looks again only at the tables
// around changed lines and the selection's old and new lines, so a long note costs nothing per key.
import { RangeSet, StateField } from '@codemirror/state';
import { Decoration, EditorView, WidgetType } from '@codemirror/view';

import { cells, isDelimiterRow, isTableLine } from './table.js';
import { matchingLines } from '../line_scan.js';
import { timed } from '../work_timing.js';

class GridWidget extends WidgetType {
  constructor(text) { super(); this.text = text; }
  eq(other) { return other.text === this.text; }
  toDOM() {
    const table = document.createElement('table');
    table.className = 'cm-table-grid';
    let offset = 0;
    const rows = this.text.split('\n');
    rows.forEach((row, index) => {
      if (index === 1 && isDelimiterRow(row)) { offset += row.length + 1; return; }
      const tr = document.createElement('tr');
      for (const cell of cells(row)) {
        const td = document.createElement(index === 0 ? 'th' : 'td');
        td.textContent = row.slice(cell.from, cell.to);
        td.dataset.offset = String(offset + cell.from);
        tr.append(td);
      }
      (index === 0 ? table.createTHead() : (table.tBodies[0] || table.createTBody())).append(tr);
      offset += row.length + 1;
    });
    return table;
  }
  ignoreEvent() { return false; }
}

// The table's lines around line `number` (1-based) as {from, to} document positions, or null.
function tableRange(doc, number) {
  if (number < 1 || number > doc.lines || !isTableLine(doc.line(number).text)) return null;
  let first = number;
  while (first > 1 && isTableLine(doc.line(first - 1).text)) first--;
  let last = number;
  while (last < doc.lines && isTableLine(doc.line(last + 1).text)) last++;
  if (last === first || !isDelimiterRow(doc.line(first + 1).text)) return null;
  return { from: doc.line(first).from, to: doc.line(last).to };
}

function touches(selection, range) {
  return selection.ranges.some((r) => r.to >= range.from && r.from <= range.to);
}

function gridFor(state, range) {
  return Decoration.replace({ widget: new GridWidget(state.sliceDoc(range.from, range.to)), block: true }).range(range.from, range.to);
}

function fullScan(state) {
  const out = [];
  const { doc } = state;
  let past = 0; // the last line of the table found last
  for (const n of matchingLines(doc, isTableLine)) {
    if (n <= past) continue;
    const range = tableRange(doc, n);
    if (!range) continue;
    if (!touches(state.selection, range)) out.push(gridFor(state, range));
    past = doc.lineAt(range.to).number;
  }
  return RangeSet.of(out);
}

export const tableGrid = StateField.define({
  create: (state) => fullScan(state),
  update: (grids, tr) => timed('tables', () => updateGrids(grids, tr)),
  provide: (field) => EditorView.decorations.from(field),
});

function updateGrids(grids, tr) {
  if (!tr.docChanged && !tr.selection) return grids;
  const { state } = tr;
  let set = grids.map(tr.changes);
  // The lines whose table may have changed shape or been entered or left.
  const lines = new Set();
  tr.changes.iterChangedRanges((_fa, _ta, fromB, toB) => {
    const a = state.doc.lineAt(fromB).number;
    const b = state.doc.lineAt(toB).number;
    for (let n = Math.max(1, a - 1); n <= Math.min(state.doc.lines, b + 1) && n - a < 2000; n++) lines.add(n);
  });
  for (const r of tr.startState.selection.ranges) {
    const pos = tr.changes.mapPos(r.head);
    lines.add(state.doc.lineAt(pos).number);
  }
  for (const r of state.selection.ranges) lines.add(state.doc.lineAt(r.head).number);
  const seen = new Set();
  for (const n of lines) {
    const range = tableRange(state.doc, n);
    const line = state.doc.line(n);
    const from = range ? range.from : line.from;
    const to = range ? range.to : line.to;
    if (seen.has(from)) continue;
    seen.add(from);
    set = set.update({ filter: (f, t) => t < from || f > to, filterFrom: from, filterTo: to });
    if (range && !touches(state.selection, range)) set = set.update({ add: [gridFor(state, range)] });
  }
  return set;
}

// A click on a drawn cell puts the caret at the start of that cell's text.
export const gridClicks = EditorView.domEventHandlers({
  mousedown(event, view) {
    const cell = event.target instanceof Element && event.target.closest('.cm-table-grid [data-offset]');
    if (!cell) return false;
    const table = cell.closest('.cm-table-grid');
    const start = view.posAtDOM(table);
    event.preventDefault();
    view.dispatch({ selection: { anchor: start + Number(cell.dataset.offset) } });
    view.focus();
    return true;
  },
});
