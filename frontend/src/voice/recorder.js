// The record button: opens a recording through the core, starts it, shows its level and the time
// left from "voice://recording", and stops or cancels it. With a note open the embed goes on a new
// line at the caret (the core's "recording_line" says above or below); with none, the core appends
// it to today's journal note.
import { invoke, listen } from '../bridge.js';
import { reloadRecording, showRecordingInProgress } from '../editor/audio_embed.js';
import { modelQuestion } from '../transcripts/transcript_text.js';
import { h, setText } from '../ui/dom.js';
import { embedLineChange, embedLineEdit, embedText, levelPercent, meterText } from './recording_text.js';

export class RecordButton {
  // `editor` is the NoteEditor; `vaultId()` the active vault; `onJournal(update)` shows a note the
  // core rewrote; `notice` shows the core's errors.
  constructor(host, { editor, vaultId, notice, onJournal }) {
    this.host = host;
    this.editor = editor;
    this.vaultId = vaultId;
    this.notice = notice;
    this.onJournal = onJournal || (() => {});
    this.phase = 'idle';
    this.caret = null; // {relPath, assetPath} of an embed this page put at the caret
    this.confirmCancel = false;
    this.busy = false;
    this.button = h('button', { id: 'record', class: 'record', title: 'Record a voice note', onclick: () => this.toggle() }, 'Record');
    this.cancelButton = h('button', { id: 'record-cancel', class: 'record-cancel', hidden: true, onclick: () => this.cancel() }, 'Cancel');
    this.bar = h('span', { class: 'record-level-bar' });
    this.level = h('span', { id: 'record-level', class: 'record-level', hidden: true, role: 'meter', 'aria-label': 'Input level' }, this.bar);
    this.meter = h('span', { id: 'record-time', class: 'record-time', 'aria-live': 'polite' });
    host.append(this.button, this.level, this.meter, this.cancelButton);
    listen('voice://recording', (event) => this.onEvent(event));
    // A page loaded while a recording runs shows it too.
    invoke('voice_record_state').then((view) => this.onEvent({ state: view, stopped: null }), () => {});
  }

  async toggle() {
    if (this.busy) {
      // Stop pressed while the start is still being confirmed (the button already shows Stop): the
      // recording stops as soon as the start returns, rather than the press being lost.
      if (this.starting && (this.phase === 'recording' || this.phase === 'opened')) this.stopWanted = true;
      return;
    }
    if (this.phase === 'recording' || this.phase === 'opened') await this.stop();
    else if (this.phase === 'idle') await this.record();
  }

  async record() {
    const vaultId = this.vaultId();
    if (!vaultId) return;
    this.busy = true;
    this.starting = true;
    this.stopWanted = false;
    try {
      const relPath = this.editor.relPath;
      const placement = relPath ? { kind: 'caret', relPath } : { kind: 'journal' };
      let where = 'below';
      if (relPath) {
        try {
          where = (await invoke('get_voice_config')).recording_line;
        } catch (err) {
          this.notice.error(err, 'The voice settings could not be read');
          return;
        }
      }
      let opened;
      try {
        opened = await invoke('voice_record_open', { vaultId, placement });
      } catch (err) {
        this.notice.error(err, 'The recording could not be started');
        return;
      }
      this.settled = null;
      // The embed is drawn before the file is finished: it shows the recording, not a missing file.
      showRecordingInProgress(opened.assetPath, 'opened');
      this.noteOfRecording = opened.journalRelPath || relPath;
      if (opened.journal) this.onJournal(opened.journal);
      else if (relPath && this.editor.relPath === relPath) this.placeAtCaret(relPath, opened.assetPath, where);
      try {
        await invoke('voice_record_start');
      } catch (err) {
        this.notice.error(err, 'The recording could not be started');
        await this.discard(true);
      }
    } finally {
      this.busy = false;
      this.starting = false;
    }
    if (this.stopWanted) {
      this.stopWanted = false;
      if (this.phase === 'recording' || this.phase === 'opened') await this.stop();
    }
  }

  placeAtCaret(relPath, assetPath, where) {
    const { view } = this.editor;
    const line = view.state.doc.lineAt(view.state.selection.main.head);
    const change = embedLineChange(line.from, line.to, embedText(assetPath), where);
    view.dispatch({ changes: change });
    this.caret = { relPath, assetPath };
  }

  // Rewrites (or takes out) the caret embed in the open note; false when it is not there.
  editCaretEmbed(replacement) {
    const caret = this.caret;
    this.caret = null;
    if (!caret || this.editor.relPath !== caret.relPath) return false;
    const change = embedLineEdit(this.editor.text, embedText(caret.assetPath), replacement);
    if (!change) return false;
    this.editor.view.dispatch({ changes: change });
    return true;
  }

  async stop() {
    this.busy = true;
    try {
      const stopped = await invoke('voice_record_stop');
      this.settle(stopped);
    } catch (err) {
      this.notice.error(err, 'The recording could not be stopped');
    } finally {
      this.busy = false;
    }
  }

  // The end of a recording, from the stop reply or from a recording that stopped itself.
  settle(stopped) {
    if (!stopped || this.settled === stopped.openedPath) return;
    this.settled = stopped.openedPath;
    if (stopped.journal) this.onJournal(stopped.journal);
    if (this.caret && this.caret.assetPath === stopped.openedPath) {
      // A discarded file leaves no embed; a name taken meanwhile follows to the new one.
      if (stopped.outcome === 'headers-only') this.editCaretEmbed(null);
      else if (stopped.assetPath !== stopped.openedPath) this.editCaretEmbed(embedText(stopped.assetPath));
      else this.caret = null;
    }
    // The embed was drawn before its file was finished: it loads the kept file now.
    if (stopped.outcome === 'claimed' || stopped.outcome === 'no-sound') {
      this.editor.view.dispatch({ effects: reloadRecording.of(stopped.assetPath) });
    }
    showRecordingInProgress(null, null);
    if (stopped.outcome === 'claimed') this.offerModel(stopped.vaultId, stopped.assetPath, this.noteOfRecording);
    if (stopped.outcome === 'no-sound') this.notice.info(`${stopped.assetPath} holds no sound.`);
    if (stopped.outcome === 'failed') this.notice.info(`${stopped.openedPath} could not be finished; it is kept for recovery.`);
  }

  // With "Transcribe after recording" on and its model not on disk, the core keeps the recording
  // untranscribed; the first stop asks for the download, and only a yes starts it (and this
  // recording's transcription). Later stops in this window do not ask again.
  async offerModel(vaultId, relPath, noteRelPath) {
    if (this.modelAsked) return;
    let question;
    let model;
    try {
      if (!(await invoke('get_voice_config')).transcribe_on_record) return;
      const models = await invoke('voice_models_state');
      question = modelQuestion(models);
      model = models.selected;
    } catch {
      return; // the transcript panel says what cannot be read
    }
    if (!question || this.modelAsked) return;
    this.modelAsked = true;
    this.notice.ask(question, [
      {
        label: 'Download', primary: true, run: async () => {
          try {
            await invoke('voice_model_download', { model });
            await invoke('voice_transcribe_start', { vaultId, relPath, noteRelPath: noteRelPath || null });
          } catch (err) {
            this.notice.error(err, 'The speech model could not be downloaded');
          }
        },
      },
      { label: 'Not now', run: () => {} },
    ]);
  }

  async cancel() {
    if (this.confirmCancel) {
      this.notice.ask('Discard this recording?', [
        { label: 'Discard', primary: true, run: () => this.discard(false) },
        { label: 'Keep recording', run: () => {} },
      ]);
      return;
    }
    await this.discard(false);
  }

  async discard(quiet) {
    const removed = this.editCaretEmbed(null);
    try {
      const reply = await invoke('voice_record_cancel', { embedRemoved: removed });
      if (reply.journal) this.onJournal(reply.journal);
    } catch (err) {
      if (!quiet) this.notice.error(err, 'The recording could not be cancelled');
    } finally {
      showRecordingInProgress(null, null);
    }
  }

  onEvent(event) {
    if (!event || !event.state) return;
    const view = event.state;
    this.phase = view.phase;
    this.confirmCancel = view.phase === 'recording' && view.confirmCancel;
    const active = view.phase === 'recording' || view.phase === 'opened';
    setText(this.button, active ? 'Stop' : 'Record');  // level events come ten times a second
    this.button.title = active ? 'Stop recording' : 'Record a voice note';
    this.button.classList.toggle('recording', active);
    this.button.disabled = view.phase === 'stopping';
    this.cancelButton.hidden = !active;
    this.level.hidden = view.phase !== 'recording';
    if (view.phase === 'recording') {
      const pct = levelPercent(view.level);
      this.bar.style.width = `${pct}%`;
      this.level.setAttribute('aria-valuenow', String(pct));
      this.meter.textContent = meterText(view);
    } else {
      this.meter.textContent = view.phase === 'stopping' ? 'Finishing…' : '';
    }
    if (event.stopped) this.settle(event.stopped);
    if (active || view.phase === 'stopping') showRecordingInProgress(view.assetPath, view.phase);
    else showRecordingInProgress(null, null);
  }
}
