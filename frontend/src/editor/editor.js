// The Markdown editor: CodeMirror over the note's exact text (nothing is reformatted on load or
// save), live styling through the Markdown language package, and saving through the core's
// stale-save check.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { syntaxHighlighting } from '@codemirror/language';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { classHighlighter, tagHighlighter, tags } from '@lezer/highlight';

import { invoke } from '../bridge.js';
import { contentHash } from './content_hash.js';
import { SaveScheduler, SaveState } from './save_scheduler.js';

const encoder = new TextEncoder();

// Heading levels and code get classes of their own beside the generic token classes.
const noteHighlighter = tagHighlighter([
  { tag: tags.heading1, class: 'tok-h1' },
  { tag: tags.heading2, class: 'tok-h2' },
  { tag: tags.heading3, class: 'tok-h3' },
  { tag: [tags.heading4, tags.heading5, tags.heading6], class: 'tok-h4' },
]);

export class NoteEditor {
  // host: the element the editor fills; callbacks: onState(state, failure), onRefused(err).
  constructor(host, { onState = () => {}, onRefused = () => {} } = {}) {
    this.host = host;
    this.onRefused = onRefused;
    this.vaultId = null;
    this.relPath = null;
    this.baseHash = null; // the hash of the text on disk that the editor's text derives from
    this.loading = false;
    this.scheduler = new SaveScheduler({
      save: (text) => this.write(text),
      onState: (state, failure) => {
        onState(state, failure);
        if (state === SaveState.Failed) this.onRefused(failure);
      },
    });
    this.view = new EditorView({
      parent: host,
      state: this.makeState(''),
    });
    this.view.contentDOM.addEventListener('blur', () => {
      this.scheduler.flush().catch(() => {});
    });
  }

  makeState(text) {
    return EditorState.create({
      doc: text,
      extensions: [
        history(),
        keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
        markdown(),
        syntaxHighlighting(classHighlighter),
        syntaxHighlighting(noteHighlighter),
        EditorView.lineWrapping,
        EditorView.contentAttributes.of({ 'aria-label': 'Note text', spellcheck: 'true' }),
        EditorView.updateListener.of((update) => {
          if (update.docChanged && !this.loading && this.relPath) this.scheduler.changed(update.state.doc.toString());
        }),
      ],
    });
  }

  get text() {
    return this.view.state.doc.toString();
  }

  get unsaved() {
    return this.scheduler.unsaved;
  }

  // Writes everything typed so far; rejects with the core's refusal.
  flush() {
    return this.scheduler.flush();
  }

  async write(text) {
    const contents = Array.from(encoder.encode(text));
    const hash = await invoke('save_document', {
      vaultId: this.vaultId, relPath: this.relPath, contents, expectedHash: this.baseHash, cause: 'edit',
    });
    this.baseHash = hash;
  }

  // Shows a note: its text exactly as read, the editor's undo history fresh.
  async open(vaultId, relPath) {
    const reply = await invoke('read_file', { vaultId, relPath });
    this.show(vaultId, relPath, reply.source);
    return reply;
  }

  show(vaultId, relPath, text) {
    this.loading = true;
    try {
      this.vaultId = vaultId;
      this.relPath = relPath;
      this.baseHash = contentHash(text);
      this.scheduler.reset();
      this.view.setState(this.makeState(text));
    } finally {
      this.loading = false;
    }
  }

  // The note changed on disk. Unmodified: take the new text silently. Modified: the caller asks.
  async reloadIfClean() {
    if (!this.relPath || this.unsaved) return false;
    const reply = await invoke('read_file', { vaultId: this.vaultId, relPath: this.relPath });
    if (contentHash(reply.source) === this.baseHash) return true;
    const selection = this.view.state.selection.main.head;
    this.show(this.vaultId, this.relPath, reply.source);
    this.view.dispatch({ selection: { anchor: Math.min(selection, reply.source.length) } });
    return true;
  }

  // Whether the file on disk still holds what the editor's text started from.
  async diskMatches() {
    const hash = await invoke('file_hash', { vaultId: this.vaultId, relPath: this.relPath });
    return hash === this.baseHash;
  }

  // Keeps the typed text as a dated copy beside the note, then shows the note as it is on disk.
  async keepMineAsConflictCopy() {
    const copy = await invoke('save_conflict_copy', { vaultId: this.vaultId, relPath: this.relPath, contents: this.text });
    await this.discardAndReload();
    return copy;
  }

  async discardAndReload() {
    this.scheduler.reset();
    await this.open(this.vaultId, this.relPath);
  }

  close() {
    this.vaultId = null;
    this.relPath = null;
    this.show(null, null, '');
    this.relPath = null;
  }

  focus() {
    this.view.focus();
  }
}
