// The Markdown editor: CodeMirror over the note's exact text (nothing is reformatted on load or
// save), live styling through the Markdown language package, and saving through the core's
// snapshot commit: the text goes into the note's recovery slot first, so a refused or failed save
// never loses it. While the user types, the slot is also written at most once a second.
import './idle_callbacks.js'; // first: the packages below look for idle callbacks as they load
import { autocompletion, completionKeymap, startCompletion } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentLess, indentMore } from '@codemirror/commands';
import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { Language, LanguageSupport, syntaxHighlighting } from '@codemirror/language';
import { search } from '@codemirror/search';
import { EditorSelection, EditorState, Prec } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { classHighlighter, tagHighlighter, tags } from '@lezer/highlight';

import { invoke, listen } from '../bridge.js';
import { embedExtensions } from '../embeds/block_link.js';
import { transcriptPanels } from '../transcripts/transcripts.js';
import { audioEmbeds } from './audio_embed.js';
import { clipboardNeedsCore, storeClipboardImage } from './clipboard_hold.js';
import { contentHash } from './content_hash.js';
import { dropInside, dropInsertion, takeDrop } from './drops.js';
import { emptyHint } from './empty_hint.js';
import { linkCompletionSource } from './link_completion.js';
import { MemoryRelease } from './memory_release.js';
import { embedInsertion, pastedImage, storePastedImage } from './paste_image.js';
import { noteStem, pastedImageBase } from './paste_name.js';
import { primarySelection } from './primary_selection.js';
import { listsPath, namesPage, pageNames, samePageNames } from './page_names.js';
import { committedHash, slotInterval, SlotWriter } from './recovery.js';
import { readOnlyBanner } from './save_failure.js';
import { SaveScheduler, SaveState } from './save_scheduler.js';
import { linkAt } from './wikilink.js';
import { SectionParser } from './section_parser.js';
import { switchedOff, timed, timeViewSteps, unlessSwitchedOff } from './work_timing.js';
import { setTaskStateAt } from './commands/task_state.js';
import {
  blockLinkCompletionSource, emojiCompletionSource, loadEmoji, openSlash, slashCompletionSource, slashOpen, tagCompletionSource,
} from './completions/sources.js';
import { Highlight } from './decorations/highlight_syntax.js';
import { liveRendering, pagesChanged } from './decorations/live.js';
import { mathBlockClicks, mathBlocks } from './decorations/math_blocks.js';
import { bodyOf, noteMode, withNoteMode } from './outline/note_mode.js';
import { toggledTaskState } from './outline/outline.js';
import {
  blockSelection, docLines, extendBlockSelection, foldPersistence, moveBlockCommand, outlineExtensions, outlinerEnter,
  restoreFolds, shiftBlockCommand,
} from './outline/outline_view.js';
import { nextCell } from './tables/table.js';
import { gridClicks, tableGrid } from './tables/table_grid.js';
import { loadRenderers } from '../export/export.js';

// Heading levels and code get classes of their own beside the generic token classes.
const noteHighlighter = tagHighlighter([
  { tag: tags.heading1, class: 'tok-h1' },
  { tag: tags.heading2, class: 'tok-h2' },
  { tag: tags.heading3, class: 'tok-h3' },
  { tag: [tags.heading4, tags.heading5, tags.heading6], class: 'tok-h4' },
]);

// Markdown as the language package configures it, parsed piece by piece so typing in a long note
// re-reads only the piece it changes.
const NOTE_SUPPORT = markdown({ base: markdownLanguage, extensions: [Highlight] });
const NOTE_PARSER = new SectionParser(NOTE_SUPPORT.language.parser);
const MEMORY = new MemoryRelease();
const NOTE_MARKDOWN = new LanguageSupport(
  new Language(NOTE_SUPPORT.language.data, NOTE_PARSER, [], NOTE_SUPPORT.language.name), NOTE_SUPPORT.support);

export class NoteEditor {
  // host: the element the editor fills; callbacks: onState(state, failure), onRefused(err).
  constructor(host, {
    onState = () => {}, onRefused = () => {}, onFollowLink = () => {}, onPasteError = () => {}, onDropRefused = () => {},
    onTag = () => {}, onTaskError = () => {}, slashEntries = () => [], runCommand = () => {},
  } = {}) {
    this.onTag = onTag;
    this.onTaskError = onTaskError;
    this.slashEntries = slashEntries;
    this.runCommand = runCommand;
    this.onKey = () => false; // the window's resolved key bindings, asked first
    this.host = host;
    this.onPasteError = onPasteError;
    this.onDropRefused = onDropRefused;
    this.onRefused = onRefused;
    this.onFollowLink = onFollowLink;
    this.vaultId = null;
    this.relPath = null;
    this.baseHash = null; // the hash of the text on disk that the editor's text derives from
    this.pages = null; // the names of the vault's pages, once listed (links to missing notes are marked)
    this.pagesOf = null; // the vault they were listed for
    this.pagesAsked = 0;
    this.loading = false;
    this.readOnly = false; // the core reported the note as not writable or not UTF-8
    this.scheduler = new SaveScheduler({
      save: (text) => this.write(String(text)),
      onState: (state, failure) => {
        onState(state, failure);
        if (state === SaveState.Failed) this.onRefused(failure);
      },
    });
    this.slots = new SlotWriter({
      intervalMs: (doc) => slotInterval(doc.length),
      write: (text, baseline) => invoke('write_recovery', {
        vaultId: this.vaultId, relPath: this.relPath, contents: String(text), baselineHash: baseline,
      }),
    });
    this.banner = document.createElement('div');
    this.banner.className = 'note-banner';
    this.banner.setAttribute('role', 'status');
    this.banner.hidden = true;
    host.prepend(this.banner);
    this.view = new EditorView({
      parent: host,
      state: this.makeState(''),
      // The new state is made first (its fields, the parse among them), then drawn.
      dispatchTransactions: (trs, view) => timed('update', () => {
        timed('state', () => trs.forEach((tr) => tr.state));
        view.update(trs);
      }),
    });
    // The layout reads and writes the editor makes once a frame, timed like its updates.
    const measure = this.view.measure.bind(this.view);
    this.view.measure = (flush) => timed('measure', () => measure(flush));
    this.view.contentDOM.addEventListener('focus', () => loadEmoji(), { once: true });
    this.view.contentDOM.addEventListener('blur', () => {
      this.scheduler.flush().catch(() => {});
    });
    listen('editor-file-drop', (drop) => {
      this.dropFiles(drop);
    });
  }

  makeState(text, readOnly = false) {
    return EditorState.create({
      doc: text,
      extensions: [
        EditorState.readOnly.of(readOnly),
        EditorView.editable.of(!readOnly),
        history(),
        // The user's bindings of the key map come before every key of the editor's own.
        Prec.highest(EditorView.domEventHandlers({ keydown: (event) => this.onKey(event) })),
        Prec.highest(keymap.of(this.outlineKeys())),
        unlessSwitchedOff('completion', autocompletion({
          override: [
            blockLinkCompletionSource(() => this.vaultId),
            linkCompletionSource(() => this.vaultId),
            tagCompletionSource(() => this.vaultId),
            emojiCompletionSource(),
            slashCompletionSource(() => this.slashEntries(), (id) => this.runCommand(id)),
          ],
          icons: false,
        })),
        slashOpen,
        keymap.of([...completionKeymap, ...defaultKeymap, ...historyKeymap]),
        NOTE_MARKDOWN,
        search({ top: true }),
        outlineExtensions({ arrows: !switchedOff('arrows') }),
        foldPersistence((key, collapsed) => this.storeFold(key, collapsed)),
        unlessSwitchedOff('live', liveRendering({
          loadRenderers,
          onTag: (name) => this.onTag(name),
          onCheckbox: (line) => this.toggleTask(line),
          onBullet: (line) => this.selectBlock(line),
          pageMissing: (target) => this.pages !== null && !namesPage(this.pages, target),
        })),
        unlessSwitchedOff('tables', [tableGrid, gridClicks]),
        unlessSwitchedOff('math', [mathBlocks, mathBlockClicks]),
        unlessSwitchedOff('embeds', [audioEmbeds(() => this.vaultId), transcriptPanels(this), embedExtensions(this)]),
        unlessSwitchedOff('highlight', [syntaxHighlighting(classHighlighter), syntaxHighlighting(noteHighlighter)]),
        unlessSwitchedOff('wrap', EditorView.lineWrapping),
        EditorView.contentAttributes.of({ 'aria-label': 'Note text', spellcheck: switchedOff('spellcheck') ? 'false' : 'true' }),
        emptyHint,
        // A click on a wiki link opens its note; on the line being edited only Ctrl+click (Cmd+click)
        // does, so the link's text can be edited there.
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
            if (event.button !== 0 || event.shiftKey) return false;
            const pos = view.posAtCoords({ x: event.clientX, y: event.clientY });
            if (pos === null) return false;
            const line = view.state.doc.lineAt(pos);
            const editing = view.hasFocus && view.state.doc.lineAt(view.state.selection.main.head).number === line.number;
            const plain = !(event.ctrlKey || event.metaKey);
            // A plain click follows only a link clicked on, not one nearest to a click beside the text.
            if (plain && (editing || !event.target.closest?.('.cm-line'))) return false;
            const link = linkAt(line.text, pos - line.from);
            if (!link) return false;
            event.preventDefault();
            // Ctrl+click opens the link's note in a new tab.
            this.onFollowLink(link.target, { newTab: !plain, anchor: link.anchor });
            return true;
          },
        }),
        // Offering the primary selection is a courtesy to other programs: a failure never stops editing.
        unlessSwitchedOff('primary', primarySelection((text) => invoke('set_primary_selection', { text }).catch(() => {}))),
        EditorView.updateListener.of((update) => {
          if (update.docChanged && !this.loading && this.relPath && !this.readOnly) {
            // The document itself is handed on (it never changes); it becomes one string only when
            // it is written, not at every key of a long note.
            const doc = update.state.doc;
            this.slots.changed(doc, this.baseHash);
            this.scheduler.changed(doc);
          }
        }),
      ],
    });
  }

  get text() {
    return this.view.state.doc.toString();
  }

  // 'outliner' or 'document' as the note's front matter says (a note that names none is a document).
  get mode() {
    return noteMode(this.view.state.sliceDoc(0, Math.min(4096, this.view.state.doc.length))) ?? 'document';
  }

  // The editor's own keys for the outline and tables, before the language's: Alt+↑/↓ move a block
  // with its children, Tab walks a table or indents a list block, Shift+↑/↓ grow a block
  // selection, Enter on an empty bullet of an Outliner adds another.
  outlineKeys() {
    const tab = (dir) => (view) => this.tableTab(view, dir) || shiftBlockCommand(dir, { listsOnly: true })(view)
      || (dir > 0 ? indentMore(view) : indentLess(view));
    return [
      { key: 'Alt-ArrowUp', run: moveBlockCommand(-1) },
      { key: 'Alt-ArrowDown', run: moveBlockCommand(1) },
      { key: 'Tab', run: tab(1) },
      { key: 'Shift-Tab', run: tab(-1) },
      { key: 'Shift-ArrowDown', run: extendBlockSelection(1) },
      { key: 'Shift-ArrowUp', run: extendBlockSelection(-1) },
      { key: 'Enter', run: outlinerEnter(() => this.mode === 'outliner') },
    ];
  }

  // Tab and Shift+Tab in a table: the next or previous cell's text selected; Tab in the last cell
  // adds an empty row and goes into it.
  tableTab(view, dir) {
    const { state } = view;
    const line = state.doc.lineAt(state.selection.main.head);
    if (!line.text.trimStart().startsWith('|')) return false;
    const lines = docLines(state.doc);
    const next = nextCell(lines, line.number - 1, state.selection.main.head - line.from, dir);
    if (!next) return dir < 0 && lines.length > 0 && line.text.trimStart().startsWith('|');
    if (next.addRow) {
      const after = state.doc.line(next.after + 1);
      const insert = '\n' + next.addRow;
      view.dispatch({ changes: { from: after.to, insert }, selection: { anchor: after.to + 3 }, scrollIntoView: true, userEvent: 'input' });
      return true;
    }
    const target = state.doc.line(next.line + 1);
    view.dispatch({ selection: EditorSelection.range(target.from + next.from, target.from + next.to), scrollIntoView: true });
    return true;
  }

  // A bullet click: the block with everything nested under it selected.
  selectBlock(lineNumber) {
    const { state } = this.view;
    if (lineNumber > state.doc.lines) return;
    this.view.dispatch({ selection: blockSelection(state, lineNumber - 1) });
    this.view.focus();
  }

  // A checkbox click: open tasks are checked off and closed ones opened, through the core's task edit.
  async toggleTask(lineNumber) {
    if (this.readOnly) return;
    try {
      await setTaskStateAt(this, lineNumber, toggledTaskState);
    } catch (err) {
      this.onTaskError(err);
    }
  }

  // The note's mode ('document' or 'outliner') written at once as a save of its own, so that history
  // tells a mode change apart from typing. What was typed is written first; rejects with the core's
  // refusal (the note then stays as it was).
  async setNoteMode(mode) {
    if (!this.relPath || this.readOnly) return;
    const { vaultId, relPath } = this;
    await this.flush();
    if (this.relPath !== relPath) return;
    const text = this.text;
    const next = withNoteMode(text, mode);
    if (next === text) return;
    const hash = await invoke('save_document', {
      vaultId, relPath, contents: Array.from(new TextEncoder().encode(next)), expectedHash: this.baseHash, cause: 'mode-change',
    });
    if (this.relPath !== relPath) return;
    if (this.text === text) {
      this.takeWritten(next, hash);
      // A note with no text yet: the caret goes where its first words (or first bullet) go.
      if (bodyOf(text).trim() === '') this.view.dispatch({ selection: { anchor: next.length } });
      return;
    }
    // Typed while the mode was written: the mode goes in as an edit over the new text, which the next
    // save writes from the mode change's hash.
    this.baseHash = hash;
    const at = this.view.state.doc.toString();
    const merged = withNoteMode(at, mode);
    if (merged !== at) this.view.dispatch({ changes: { from: 0, to: at.length, insert: merged } });
  }

  // The note as the core wrote it after an edit of its own (a task's state): entered as one change
  // of the differing middle, so the caret stays and undo takes it back; the text is already saved.
  takeWritten(text, hash) {
    const old = this.view.state.doc.toString();
    let start = 0;
    while (start < old.length && start < text.length && old[start] === text[start]) start++;
    let endOld = old.length;
    let endNew = text.length;
    while (endOld > start && endNew > start && old[endOld - 1] === text[endNew - 1]) { endOld--; endNew--; }
    this.baseHash = hash;
    if (start === endOld && start === endNew) return;
    this.loading = true;
    try {
      this.view.dispatch({ changes: { from: start, to: endOld, insert: text.slice(start, endNew) }, userEvent: 'input.task' });
    } finally {
      this.loading = false;
    }
  }

  // The slash menu, opened by its key: the insert and turn commands at the caret.
  openSlashMenu() {
    this.view.dispatch({ effects: openSlash.of(true) });
    startCompletion(this.view);
    return true;
  }

  storeFold(key, collapsed) {
    if (!this.relPath) return;
    invoke('set_collapsed', { vaultId: this.vaultId, relPath: this.relPath, blockKey: key, collapsed }).catch(() => {});
  }

  // The note's folds as kept for it, folded again once it shows.
  async restoreFolds() {
    const { vaultId, relPath } = this;
    if (!relPath) return;
    let keys;
    try {
      keys = await invoke('get_collapsed', { vaultId, relPath });
    } catch (_) {
      return; // the note shows unfolded
    }
    if (this.relPath === relPath) restoreFolds(this.view, keys);
  }

  get unsaved() {
    return this.scheduler.unsaved;
  }

  // Writes everything typed so far; rejects with the core's refusal.
  flush() {
    return this.scheduler.flush();
  }

  // Puts what was typed since the last slot write into the slot now (the save may come later).
  keepUnsaved() {
    return this.slots.now();
  }

  async write(text) {
    const relPath = this.relPath;
    // Shown text of a note that is not UTF-8 holds replacement characters: never written back.
    if (this.readOnly) throw { kind: 'ReadOnly', message: `${relPath} is open read-only`, durability: 'none' };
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
    this.show(vaultId, relPath, reply.source, readOnlyBanner(reply, relPath));
    // The note shows at once; its kept folds close as soon as the store answers.
    this.restoreFolds();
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

  // Lists the vault's pages again (after a note was made, renamed or deleted); a failed listing
  // marks no link rather than every link.
  async refreshPages() {
    const vaultId = this.vaultId;
    const asked = ++this.pagesAsked;
    let names = null;
    if (vaultId) {
      try {
        names = pageNames(await invoke('list_pages', { vaultId }));
      } catch (_) {
        names = null;
      }
    }
    if (asked !== this.pagesAsked || vaultId !== this.vaultId) return;
    // Listed again after every change in the vault, the note's own saves among them: the marks in
    // view are built again only when the listing tells some link apart otherwise, not in the middle
    // of typing that goes on after a save.
    const same = this.pagesOf === vaultId && samePageNames(this.pages, names);
    this.pages = names;
    this.pagesOf = vaultId;
    if (!same) this.view.dispatch({ effects: pagesChanged.of(null) });
  }

  // `banner` is the reason the note opens for reading only, or null.
  show(vaultId, relPath, text, banner = null) {
    this.loading = true;
    // Another note or none (not the same one read again): the parser's pieces of the one before go,
    // and the memory a long one took is handed back a while later.
    if (relPath === null || vaultId !== this.vaultId || relPath !== this.relPath) {
      NOTE_PARSER.forget();
      MEMORY.left(this.view.state.doc.length);
    }
    MEMORY.shown(text.length);
    try {
      this.vaultId = vaultId;
      this.relPath = relPath;
      this.baseHash = contentHash(text);
      this.slots.cancel();
      this.scheduler.reset();
      this.readOnly = banner !== null;
      this.banner.textContent = banner ?? '';
      this.banner.hidden = banner === null;
      this.view.setState(this.makeState(text, this.readOnly));
      timeViewSteps(this.view);
    } finally {
      this.loading = false;
    }
    if (vaultId !== this.pagesOf) {
      this.pages = null;
      this.pagesOf = vaultId;
      if (vaultId) this.refreshPages();
    } else if (this.pages && relPath && !listsPath(this.pages, relPath)) {
      // A note the list does not know was made (a followed link, a new note): list the pages again.
      this.refreshPages();
    }
  }

  // The note changed on disk. Unmodified: take the new text silently. Modified: the caller asks.
  async reloadIfClean() {
    if (!this.relPath || this.unsaved) return false;
    const { vaultId, relPath } = this;
    const doc = this.view.state.doc;
    const reply = await invoke('read_file', { vaultId, relPath });
    // Typing (or another note) came while the file was read: the read is older than the editor and
    // must not replace what was typed.
    if (this.relPath !== relPath || this.vaultId !== vaultId || this.view.state.doc !== doc || this.unsaved) return false;
    if (contentHash(reply.source) === this.baseHash) return true;
    const selection = this.view.state.selection.main.head;
    this.show(this.vaultId, this.relPath, reply.source, readOnlyBanner(reply, relPath));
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
      const base = await pastedImageBase(relPath);
      if (base === null || this.relPath !== relPath) return;
      const stored = await storePastedImage(this.vaultId, base, file);
      if (this.relPath !== relPath) return; // another note is open now; the image stays in assets/
      const { from, to } = view.state.selection.main;
      const insert = embedInsertion(stored.rel, view.state.sliceDoc(from - 1, from), view.state.sliceDoc(to, to + 1));
      view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length } });
    } catch (err) {
      this.onPasteError(err);
    }
  }

  // An image on the system clipboard that the paste event did not carry, read and held by the core.
  async pasteHeldImage(view, { invertOptimize = false, onNone = () => {} } = {}) {
    const { vaultId, relPath } = this;
    try {
      const rel = await storeClipboardImage(invoke, vaultId, () => pastedImageBase(relPath),
        () => this.vaultId === vaultId && this.relPath === relPath, invertOptimize);
      if (rel === null) onNone();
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
    const taken = await takeDrop(invoke, vaultId, drop, noteStem(relPath),
      () => this.vaultId === vaultId && this.relPath === relPath);
    if (taken.refused.length > 0) this.onDropRefused(taken.refused);
    if (taken.stopped || this.relPath !== relPath || taken.pieces.length === 0) return;
    const pos = Math.min(at, view.state.doc.length);
    const insert = dropInsertion(taken.pieces, view.state.sliceDoc(pos - 1, pos), view.state.sliceDoc(pos, pos + 1));
    view.dispatch({ changes: { from: pos, insert }, selection: { anchor: pos + insert.length } });
  }

  // Wraps the selection in a mark ("**" for bold), or removes the mark when it already wraps it.
  toggleMark(mark) {
    if (!this.relPath || this.readOnly) return;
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
