// The transcript panel under each recording embed of the open note: where the recording's
// transcription stands (queued, transcribing, listening with its draft, ready, in the note, failed
// with the core's reason), with the buttons the state allows. The panel reads the state again on
// "voice://transcript" for its recording (the core sends one on every change, progress included),
// on "voice://models" for the model it needs, and when the vault changes; it never polls.
import { ViewPlugin, WidgetType, Decoration } from '@codemirror/view';
import { RangeSetBuilder } from '@codemirror/state';

import { invoke, listen } from '../bridge.js';
import { recordingPhase, reloadRecording, watchRecordingInProgress } from '../editor/audio_embed.js';
import { errorText, h } from '../ui/dom.js';
import {
  changeTouches, draftLines, gateText, panelActions, phaseText, recordingOfLine, transcriptParagraphs, wantsModel,
} from './transcript_text.js';

// The speech models state, shared by every panel and read again when the core says it changed.
// A panel that may offer a start reads it afresh with its state (the chosen model is a setting that
// changes without an event). A read asked for while one is out is made once more after it, so an
// answer never predates the change that asked for it.
const models = {
  value: null,
  asked: null,
  again: false,
  paints: new Set(),
  load() {
    if (this.asked) {
      this.again = true;
      return this.asked;
    }
    this.asked = (async () => {
      do {
        this.again = false;
        this.value = await invoke('voice_models_state').catch(() => null);
      } while (this.again);
      this.asked = null;
    })();
    return this.asked;
  },
  refresh() {
    this.load().then(() => this.paints.forEach((paint) => paint()));
  },
};
listen('voice://models', () => models.refresh());
listen('config://changed', () => models.refresh());

// Recordings whose transcript was inserted on the core's word ("autoCommit") in this window: each is
// tried once, so a refusal is shown rather than retried.
const autoTried = new Set();

// One recording's transcript state, shared by the widgets that show it.
class Entry {
  constructor(plugin, relPath) {
    this.plugin = plugin;
    this.relPath = relPath;
    this.state = null;
    this.error = null; // the last command's failure, shown in place
    this.readError = null;
    this.busy = false;
    this.dismissed = false;
    this.paints = new Set();
    this.reading = null;
    this.again = false;
  }

  paint() {
    this.paints.forEach((paint) => paint());
  }

  // Reads the state; a change announced while a read is out is read once more after it.
  load() {
    if (this.plugin.closed) return Promise.resolve();
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    const { vaultId, noteRelPath } = this.plugin.where();
    if (!vaultId || !noteRelPath) return Promise.resolve();
    // A recording still being written has no transcript state yet; it is read once the file is finished.
    if (recordingPhase(this.relPath)) return Promise.resolve();
    this.reading = (async () => {
      do {
        this.again = false;
        try {
          const state = await invoke('voice_transcript_state', { vaultId, relPath: this.relPath, noteRelPath });
          if (wantsModel(state)) await models.load();
          this.state = state;
          this.readError = null;
        } catch (err) {
          this.readError = err;
        }
      } while (this.again && !this.plugin.closed);
      this.reading = null;
      this.paint();
      this.maybeAutoCommit();
    })();
    return this.reading;
  }

  maybeAutoCommit() {
    const s = this.state;
    const key = `${this.plugin.where().vaultId}\n${this.relPath}`;
    if (!s || !s.autoCommit || !s.canInsert || this.busy || this.plugin.closed || autoTried.has(key)) return;
    autoTried.add(key);
    this.run('insert');
  }

  async run(action) {
    if (this.busy) return;
    const { vaultId, noteRelPath } = this.plugin.where();
    this.busy = true;
    this.error = null;
    this.paint();
    try {
      switch (action) {
        case 'transcribe':
          await invoke('voice_transcribe_start', { vaultId, relPath: this.relPath, noteRelPath });
          break;
        case 'download':
          await invoke('voice_model_download', { model: models.value.selected });
          models.refresh();
          break;
        case 'cancel':
          await invoke('voice_transcribe_cancel', { operationId: this.state.operationId });
          break;
        case 'dismiss':
          await invoke('voice_transcript_settle', { vaultId, relPath: this.relPath });
          this.dismissed = true;
          break;
        case 'insert':
          await this.plugin.insert(this.relPath);
          break;
        default:
          break;
      }
    } catch (err) {
      this.error = err;
    } finally {
      this.busy = false;
    }
    await this.load();
  }
}

class PanelWidget extends WidgetType {
  constructor(entry) {
    super();
    this.entry = entry;
  }

  eq(other) {
    return other.entry === this.entry;
  }

  toDOM() {
    const entry = this.entry;
    const wrap = h('div', { class: 'transcript-panel', 'aria-label': `Transcript of ${entry.relPath}`, dataset: { recording: entry.relPath } });
    wrap.contentEditable = 'false';
    const paint = () => {
      const s = entry.state;
      const status = s ? phaseText(s) : '';
      const gate = gateText(s, models.value);
      const lines = draftLines(s);
      const paragraphs = entry.dismissed ? [] : transcriptParagraphs(s);
      const actions = entry.readError ? [] : panelActions(s, models.value, { dismissed: entry.dismissed });
      wrap.dataset.phase = s && s.phase ? s.phase.phase : '';
      wrap.replaceChildren();
      if (entry.readError) {
        wrap.append(h('div', { class: 'transcript-error', role: 'alert' }, `The transcript state could not be read: ${errorText(entry.readError)}`));
      }
      if (status) wrap.append(h('div', { class: 'transcript-status', role: 'status' }, status));
      if (lines.length) {
        wrap.append(h('div', { class: 'transcript-draft' },
          lines.map((l) => h('p', { class: l.volatile ? 'transcript-volatile' : null }, l.text))));
      }
      if (paragraphs.length) {
        wrap.append(h('div', { class: 'transcript-text' }, paragraphs.map((segments) => h('p', {},
          segments.map((seg, i) => h('span', { class: seg.doubtful ? 'transcript-doubtful' : null, title: seg.doubtful ? 'Not sure of these words' : null },
            (i ? ' ' : '') + seg.text))))));
      }
      if (gate) wrap.append(h('div', { class: 'transcript-gate hint' }, gate));
      if (entry.error) wrap.append(h('div', { class: 'transcript-error', role: 'alert' }, errorText(entry.error)));
      if (actions.length) {
        wrap.append(h('div', { class: 'transcript-actions' }, actions.map(({ action, label }) => h('button', {
          type: 'button',
          class: `transcript-${action}`,
          disabled: entry.busy,
          onmousedown: (e) => e.preventDefault(),
          onclick: () => entry.run(action),
        }, label))));
      }
      wrap.hidden = wrap.childElementCount === 0;
    };
    entry.paints.add(paint);
    models.paints.add(paint);
    wrap.paint = paint;
    paint();
    return wrap;
  }

  destroy(dom) {
    this.entry.paints.delete(dom.paint);
    models.paints.delete(dom.paint);
  }

  ignoreEvent() {
    return true;
  }
}

// `editor` is the NoteEditor: its vault, open note, flush and saved hash; after an insert it calls
// `editor.afterTranscript(noteRelPath, reply)` when the window set one.
export function transcriptPanels(editor) {
  return ViewPlugin.fromClass(class {
    constructor(view) {
      this.entries = new Map();
      this.closed = false;
      this.decorations = this.build(view);
      this.unlisten = [
        listen('voice://transcript', (payload) => {
          if (!payload || payload.vaultId !== editor.vaultId) return;
          this.entries.get(payload.relPath)?.load();
        }),
        // The model a recording waits on changed: whether it can start may have changed with it.
        listen('voice://models', () => {
          for (const entry of this.entries.values()) {
            if (wantsModel(entry.state) || entry.state?.phase?.phase === 'pending') entry.load();
          }
        }),
        // A sidecar written or the note changed elsewhere may change what a panel says.
        listen('vault://changed', (payload) => {
          if (!payload || payload.vault_id !== editor.vaultId) return;
          for (const entry of this.entries.values()) {
            if (changeTouches(payload.scope, editor.relPath, entry.relPath)) entry.load();
          }
        }),
        watchRecordingInProgress((was, now) => {
          if (was && was !== now) this.entries.get(was)?.load();
        }),
      ];
    }

    where() {
      return { vaultId: editor.vaultId, noteRelPath: editor.relPath };
    }

    // The note's typed text is saved first, so the core checks the transcript against what is shown.
    async insert(relPath) {
      const noteRelPath = editor.relPath;
      await editor.flush();
      if (editor.unsaved) throw new Error('The note has unsaved changes; the transcript was not inserted.');
      const reply = await invoke('voice_transcript_commit', {
        vaultId: editor.vaultId, relPath, noteRelPath, expectedPageHash: editor.baseHash,
      });
      if (editor.afterTranscript) await editor.afterTranscript(noteRelPath, reply);
    }

    entry(relPath) {
      let e = this.entries.get(relPath);
      if (!e) {
        e = new Entry(this, relPath);
        this.entries.set(relPath, e);
        e.load();
      }
      return e;
    }

    build(view) {
      const builder = new RangeSetBuilder();
      if (!editor.vaultId || !editor.relPath) return builder.finish();
      for (const { from, to } of view.visibleRanges) {
        for (let pos = from; pos <= to;) {
          const line = view.state.doc.lineAt(pos);
          const target = line.length < 400 ? recordingOfLine(line.text) : null;
          if (target) builder.add(line.to, line.to, Decoration.widget({ widget: new PanelWidget(this.entry(target)), side: 2 }));
          pos = line.to + 1;
        }
      }
      return builder.finish();
    }

    update(update) {
      // A recording that just finished has a file to transcribe now.
      for (const tr of update.transactions) {
        for (const effect of tr.effects) if (effect.is(reloadRecording)) this.entries.get(effect.value)?.load();
      }
      if (update.docChanged || update.viewportChanged) this.decorations = this.build(update.view);
    }

    destroy() {
      this.closed = true;
      this.unlisten.forEach((off) => off());
    }
  }, { decorations: (v) => v.decorations });
}
