// An empty note says where its text goes. The editor marks its content while the document is
// empty and the hint's rule looks for that mark: a rule testing what the content holds was looked
// at again by the engine at every key typed into any note.
import { EditorView } from '@codemirror/view';

const EMPTY = { class: 'cm-note-empty' };
const FILLED = {};

// The same two objects every time, so a key typed into a note changes none of the content's
// attributes.
export function emptyMark(doc) {
  return doc.length === 0 ? EMPTY : FILLED;
}

export const emptyHint = [
  EditorView.contentAttributes.compute(['doc'], (state) => emptyMark(state.doc)),
  EditorView.theme({
    '.cm-content.cm-note-empty > .cm-line::before': {
      content: '"Start writing…"', position: 'absolute', color: 'var(--muted)', pointerEvents: 'none',
    },
  }),
];
