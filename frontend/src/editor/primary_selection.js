// The editor's selection offered as the desktop's primary selection (what a middle click pastes).
// The web view offers only the text it has drawn, and the editor draws only the lines in view, so a
// long selection would reach other programs with holes; the core is handed the whole text instead.
import { ViewPlugin } from '@codemirror/view';

// The text of every non-empty range of the selection, in order, one line break between ranges.
export function selectedText(state) {
  return state.selection.ranges.filter((r) => !r.empty).map((r) => state.sliceDoc(r.from, r.to)).join(state.lineBreak);
}

// `send(text)` is asked a short while after the selection settles (dragging a selection changes it
// at every step). An emptied selection leaves the last one offered, as other programs do.
export function primarySelection(send, delay = 150) {
  return ViewPlugin.fromClass(class {
    constructor() {
      this.timer = null;
    }

    update(update) {
      if (!update.selectionSet) return;
      const text = selectedText(update.state);
      clearTimeout(this.timer);
      if (text === '') return;
      this.timer = setTimeout(() => send(text), delay);
    }

    destroy() {
      clearTimeout(this.timer);
    }
  });
}
