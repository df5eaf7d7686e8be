// The Markdown editor: CodeMirror over the note's exact text (nothing is reformatted on load or
// save), live styling through the Markdown language package, and saving through the core's
// snapshot commit: the text goes into the note's recovery slot first, so a refused or failed save
// never loses it. While the user types, the slot is also written at most once a second.
import { autocompletion, completionKeymap } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { markdown } from '@codemirror/lang-markdown';
import { syntaxHighlighting } from '@codemirror/language';
import { EditorSelection, EditorState } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { classHighlighter, tagHighlighter, tags } from '@lezer/highlight';

import { invoke, listen } from '../bridge.js';
import { embedExtensions } from '../embeds/block_link.js';
import { transcriptPanels } from '../transcripts/transcripts.js';
import { audioEmbeds } from './audio_embed.js';
import { clipboardNeedsCore, storeClipboardImage } from './clipboard_hold.js';
import { contentHash } from './content_hash.js';
import { dropInside, dropInsertion, takeDrop } from './drops.js';
import { linkCompletionSource } from './link_completion.js';
import { embedInsertion, pastedImage, storePastedImage } from './paste_image.js';
import { committedHash, SlotWriter } from './recovery.js';
import { SaveScheduler, SaveState } from './save_scheduler.js';
import { wikilinkAt } from './wikilink.js';

// Heading levels and code get classes of their own beside the generic token classes.
const noteHighlighter = tagHighlighter([
  { tag: tags.heading1, class: 'tok-h1' },
  { tag: tags.heading2, class: 'tok-h2' },
  { tag: tags.heading3, class: 'tok-h3' },
  { tag: [tags.heading4, tags.heading5, tags.heading6], class: 'tok-h4' },
]);

export class NoteEditor {
  // host: the element the editor fills; callbacks: onState(state, failure), onRefused(err).
  constructor(host, {
    onState = () => {}, onRefused = () => {}, onFollowLink = () => {}, onPasteError = () => {}, onDropRefused = () => {},
  } = {}) {
    this.host = host;
    this.onPasteError = onPasteError;
    this.onDropRefused = onDropRefused;
    this.onRefused = onRefused;
    this.onFollowLink = onFollowLink;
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
    this.slots = new SlotWriter({
      write: (text, baseline) => invoke('write_recovery', {
        vaultId: this.vaultId, relPath: this.relPath, contents: text, baselineHash: baseline,
      }),
    });
    this.view = new EditorView({
      parent: host,
      state: this.makeState(''),
    });
    this.view.contentDOM.addEventListener('blur', () => {
      this.scheduler.flush().catch(() => {});
    });
    listen('editor-file-drop', (drop) => {
      this.dropFiles(drop);
    });
  }

  makeState(text) {
    return EditorState.create({
      doc: text,
      extensions: [
        history(),
        autocompletion({ override: [linkCompletionSource(() => this.vaultId)], icons: false }),
        keymap.of([...completionKeymap, ...defaultKeymap, ...historyKeymap, indentWithTab]),
        markdown(),
        audioEmbeds(() => this.vaultId),
        transcriptPanels(this),
        embedExtensions(this),
        syntaxHighlighting(classHighlighter),
        syntaxHighlighting(noteHighlighter),
        EditorView.lineWrapping,
        EditorView.contentAttributes.of({ 'aria-label': 'Note text', spellcheck: 'true' }),
        // Ctrl+click (Cmd+click) on a wiki link opens its note; a plain click only places the caret.
        EditorView.domEventHandlers({
          paste: (event, view) => {
            if (!this.relPath) return false;
            const file = pastedImage(event.clipboardData);
            if (file) {
              event.preventDefault();
              this.pasteImage(view, file);
              return true;
            }
            if (!clipboardNeedsCore(event.clipboardData)) return false;
            event.preventDefault();
            this.pasteHeldImage(view);
            return true;
          },
          mousedown: (event, view) => {
            if (!(event.ctrlKey || event.metaKey) || event.button !== 0) return false;
            const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
            if (pos === null) return false;
            const line = view.state.doc.lineAt(pos);
            const target = wikilinkAt(line.text, pos - line.from);
            if (!target) return false;
            event.preventDefault();
            this.onFollowLink(target);
            return true;
          },
        }),
        EditorView.updateListener.of((update) => {
          if (update.docChanged && !this.loading && this.relPath) {
            const text = update.state.doc.toString();
            this.slots.changed(text, this.baseHash);
            this.scheduler.changed(text);
          }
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
    const relPath = this.relPath;
    const reply = await invoke('commit_editor_snapshot', {
      vaultId: this.vaultId, relPath, contents: text, expectedHash: this.baseHash, cause: 'edit',
    });
    this.baseHash = committedHash(reply, relPath);
  }

  // Asks for a note's text and its recovery slot at once, so that a note opens after one round trip
  // (and a caller can ask before it knows the note will be shown). The slot's answer never rejects.
  read(vaultId, relPath) {
    const recovery = invoke('read_recovery', { vaultId, relPath }).then((value) => ({ value }), (error) => ({ error }));
    return { file: invoke('read_file', { vaultId, relPath }), recovery };
  }

  // Shows a note: its text exactly as read, the editor's undo history fresh. `recovered` is the
  // unsaved text an earlier session left in the note's recovery slot when it differs from the note
  // ({contents, baseline_hash}), or null. `reads` are the note's reads when already asked for.
  async open(vaultId, relPath, reads = this.read(vaultId, relPath)) {
    const reply = await reads.file;
    this.show(vaultId, relPath, reply.source);
    // The note is shown even when its slot cannot be read; the caller reports why.
    const slot = await reads.recovery;
    const failed = 'error' in slot;
    return { ...reply, recovered: failed ? null : slot.value, recoveryError: failed ? slot.error : null };
  }

  // Writes the slot's text into the note (refused when the note changed since the slot's baseline),
  // then shows the note.
  async restoreRecovered() {
    await invoke('replay_recovery', { vaultId: this.vaultId, relPath: this.relPath });
    return this.open(this.vaultId, this.relPath);
  }

  discardRecovered() {
    return invoke('clear_recovery', { vaultId: this.vaultId, relPath: this.relPath });
  }

  show(vaultId, relPath, text) {
    this.loading = true;
    try {
      this.vaultId = vaultId;
      this.relPath = relPath;
      this.baseHash = contentHash(text);
      this.slots.cancel();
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

  // The typed text is given up (or kept in a conflict copy): its recovery slot goes too.
  async discardAndReload() {
    this.scheduler.reset();
    this.slots.cancel();
    await this.discardRecovered();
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

  async pasteImage(view, file) {
    const relPath = this.relPath;
    try {
      const stored = await storePastedImage(this.vaultId, relPath, file);
      if (this.relPath !== relPath) return; // another note is open now; the image stays in assets/
      const { from, to } = view.state.selection.main;
      const insert = embedInsertion(stored.rel, view.state.sliceDoc(from - 1, from), view.state.sliceDoc(to, to + 1));
      view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length } });
    } catch (err) {
      this.onPasteError(err);
    }
  }

  // An image on the system clipboard that the paste event did not carry, read and held by the core.
  async pasteHeldImage(view) {
    const { vaultId, relPath } = this;
    try {
      const rel = await storeClipboardImage(invoke, vaultId, relPath.split('/').pop().replace(/\.md$/i, ''),
        () => this.vaultId === vaultId && this.relPath === relPath);
      if (rel === null || this.relPath !== relPath) return;
      const { from, to } = view.state.selection.main;
      const insert = embedInsertion(rel, view.state.sliceDoc(from - 1, from), view.state.sliceDoc(to, to + 1));
      view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length } });
    } catch (err) {
      this.onPasteError(err);
    }
  }

  // Files dropped on the window: each image stored and embedded at the drop point (the caret when the
  // drop missed the editor), links inserted as their text, refusals passed on in the core's words.
  async dropFiles(drop) {
    const { vaultId, relPath, view } = this;
    if (!relPath) return;
    const rect = view.scrollDOM.getBoundingClientRect();
    let at = dropInside(drop?.x, drop?.y, rect) ? view.posAtCoords({ x: drop.x, y: drop.y }, false) : null;
    if (at === null) at = view.state.selection.main.head;
    const taken = await takeDrop(invoke, vaultId, drop, relPath.split('/').pop().replace(/\.md$/i, ''),
      () => this.vaultId === vaultId && this.relPath === relPath);
    if (taken.refused.length > 0) this.onDropRefused(taken.refused);
    if (taken.stopped || this.relPath !== relPath || taken.pieces.length === 0) return;
    const pos = Math.min(at, view.state.doc.length);
    const insert = dropInsertion(taken.pieces, view.state.sliceDoc(pos - 1, pos), view.state.sliceDoc(pos, pos + 1));
    view.dispatch({ changes: { from: pos, insert }, selection: { anchor: pos + insert.length } });
  }

  // Wraps the selection in a mark ("**" for bold), or removes the mark when it already wraps it.
  toggleMark(mark) {
    if (!this.relPath) return;
    const { state } = this.view;
    const changes = state.changeByRange((range) => {
      const before = state.sliceDoc(range.from - mark.length, range.from);
      const after = state.sliceDoc(range.to, range.to + mark.length);
      if (before === mark && after === mark) {
        return {
          changes: [{ from: range.from - mark.length, to: range.from }, { from: range.to, to: range.to + mark.length }],
          range: EditorSelection.range(range.from - mark.length, range.to - mark.length),
        };
      }
      return {
        changes: [{ from: range.from, insert: mark }, { from: range.to, insert: mark }],
        range: EditorSelection.range(range.from + mark.length, range.to + mark.length),
      };
    });
    this.view.dispatch(changes);
    this.view.focus();
  }
}
