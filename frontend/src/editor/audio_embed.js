// Recording embeds play in place: each "![[….ogg]]" line gets a play button with its position and
// length. The core decodes the recording window by window (16-bit mono samples); the page schedules
// the windows back to back and keeps each recording's place (saved when it pauses).
import { RangeSetBuilder, StateEffect } from '@codemirror/state';
import { Decoration, ViewPlugin, WidgetType } from '@codemirror/view';

import { invoke } from '../bridge.js';
import { setText } from '../ui/dom.js';
import { audioEmbedTarget, clock } from './audio_text.js';

const WINDOW_MS = 2000;
const AHEAD = 2; // windows scheduled ahead of what is playing

// The recording being written now: its file is not finished, so its embed shows the recording's
// phase rather than trying to open it. Set by the record button, which knows the path first.
const recordingNow = { relPath: null, phase: null, watchers: new Set() };

// `phase` is the core's "opened", "recording" or "stopping"; null once the file is finished (or gone).
export function showRecordingInProgress(relPath, phase) {
  const was = recordingNow.relPath;
  if (!phase) relPath = null;
  if (was === relPath && recordingNow.phase === phase) return;
  recordingNow.relPath = relPath;
  recordingNow.phase = relPath ? phase : null;
  for (const watch of recordingNow.watchers) watch(was, relPath);
}

// The phase of `relPath` while it is being recorded, or null.
export function recordingPhase(relPath) {
  return relPath && recordingNow.relPath === relPath ? recordingNow.phase : null;
}

// Calls `watch(previous, current)` whenever the recording in progress changes; returns the undo.
export function watchRecordingInProgress(watch) {
  recordingNow.watchers.add(watch);
  return () => recordingNow.watchers.delete(watch);
}

class Player {
  constructor(vaultId, relPath, onChange) {
    this.vaultId = vaultId;
    this.relPath = relPath;
    this.onChange = onChange;
    this.info = null;
    this.positionMs = 0;
    this.playing = false;
    this.error = null;
    this.opening = null;
    // Once the recording under this embed is finished, the file can be opened.
    this.unwatch = watchRecordingInProgress((was, now) => {
      if (was !== this.relPath && now !== this.relPath) return;
      if (now !== this.relPath && !this.info) this.load().catch((err) => { this.error = err; this.onChange(); });
      else this.onChange();
    });
  }

  // The file's length and handle; null while the file is still being recorded.
  load() {
    if (this.info) return Promise.resolve(this.info);
    if (recordingPhase(this.relPath)) return Promise.resolve(null);
    if (!this.opening) this.opening = this.open().finally(() => { this.opening = null; });
    return this.opening;
  }

  async open() {
    const info = await invoke('voice_audio_open', { vaultId: this.vaultId, relPath: this.relPath });
    if (info.container !== 'supported') throw new Error('This recording is not in a format that can be played.');
    if (this.closed) {
      invoke('voice_audio_close', { handle: info.handle }).catch(() => {});
      return null;
    }
    this.error = null;
    this.info = info;
    const saved = await invoke('voice_position_get', { vaultId: this.vaultId, relPath: this.relPath }).catch(() => null);
    if (typeof saved === 'number' && saved < info.duration_ms) this.positionMs = saved;
    this.onChange();
    return info;
  }

  async toggle() {
    try {
      if (this.playing) await this.pause();
      else await this.play();
    } catch (err) {
      this.error = err;
      this.playing = false;
      this.onChange();
    }
  }

  async play() {
    const info = await this.load();
    if (!info || this.closed) return;
    if (this.positionMs >= info.duration_ms) this.positionMs = 0;
    this.error = null;
    this.playing = true;
    this.ctx = new AudioContext({ sampleRate: info.sample_rate });
    this.startedAt = this.ctx.currentTime + 0.05;
    this.startedFrom = this.positionMs;
    this.nextAt = this.startedAt;
    this.nextFrom = this.positionMs;
    this.onChange();
    this.timer = setInterval(() => this.tick(), 250);
    await this.fill();
  }

  // Keeps AHEAD windows scheduled; the last one ends the play.
  async fill() {
    const ctx = this.ctx;
    while (this.playing && this.nextFrom < this.info.duration_ms && this.nextAt - this.ctx.currentTime < (AHEAD * WINDOW_MS) / 1000) {
      const from = this.nextFrom;
      this.nextFrom += WINDOW_MS;
      const raw = await invoke('voice_audio_window', { handle: this.info.handle, fromMs: from, windowMs: WINDOW_MS });
      // A window asked for before a pause or a seek belongs to a play that has ended.
      if (!this.playing || this.ctx !== ctx) return;
      const samples = new Int16Array(raw);
      if (samples.length === 0) break;
      const buffer = this.ctx.createBuffer(1, samples.length, this.info.sample_rate);
      const channel = buffer.getChannelData(0);
      for (let i = 0; i < samples.length; i++) channel[i] = samples[i] / 32768;
      const source = this.ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(this.ctx.destination);
      source.start(Math.max(this.nextAt, this.ctx.currentTime));
      this.nextAt = Math.max(this.nextAt, this.ctx.currentTime) + buffer.duration;
    }
  }

  tick() {
    if (!this.playing) return;
    this.positionMs = Math.min(this.info.duration_ms,
      this.startedFrom + Math.max(0, this.ctx.currentTime - this.startedAt) * 1000);
    if (this.positionMs >= this.info.duration_ms) {
      this.stop();
      this.positionMs = 0;
      this.save();
    } else this.fill().catch((err) => { this.error = err; this.stop(); });
    this.onChange();
  }

  stop() {
    this.playing = false;
    clearInterval(this.timer);
    this.ctx?.close().catch(() => {});
    this.ctx = null;
    this.onChange();
  }

  async pause() {
    this.tick();
    this.stop();
    await this.save();
  }

  // Moves the place by deltaMs (within the recording); a playing recording goes on from there.
  async seekBy(deltaMs) {
    try {
      const wasPlaying = this.playing;
      if (wasPlaying) {
        this.tick();
        this.stop();
      }
      const info = await this.load();
      if (!info) return;
      this.positionMs = Math.max(0, Math.min(info.duration_ms, this.positionMs + deltaMs));
      this.onChange();
      if (wasPlaying) await this.play();
      else await this.save();
    } catch (err) {
      this.error = err;
      this.playing = false;
      this.onChange();
    }
  }

  save() {
    return invoke('voice_position_set', { vaultId: this.vaultId, relPath: this.relPath, positionMs: Math.round(this.positionMs) })
      .catch(() => {}); // a lost place only means playing from an earlier one next time
  }

  close() {
    this.closed = true;
    this.unwatch();
    if (this.playing) this.pause();
    if (this.info) invoke('voice_audio_close', { handle: this.info.handle }).catch(() => {});
    this.info = null;
  }
}

class AudioWidget extends WidgetType {
  constructor(player) {
    super();
    this.player = player;
  }

  eq(other) {
    return other.player === this.player;
  }

  toDOM() {
    const wrap = document.createElement('span');
    wrap.className = 'audio-embed';
    wrap.contentEditable = 'false';
    const button = document.createElement('button');
    button.className = 'audio-play';
    button.type = 'button';
    const time = document.createElement('span');
    time.className = 'audio-time';
    const problem = document.createElement('span');
    problem.className = 'audio-error';
    problem.setAttribute('role', 'alert');
    wrap.append(button, time, problem);
    const paint = () => {
      const p = this.player;
      const recording = recordingPhase(p.relPath);
      setText(button, p.playing ? '❚❚' : '▶');  // repainted as the position moves
      button.disabled = Boolean(recording);
      button.setAttribute('aria-label', `${p.playing ? 'Pause' : 'Play'} ${p.relPath}`);
      if (recording) time.textContent = recording === 'stopping' ? 'Finishing…' : 'Recording…';
      else time.textContent = p.info ? `${clock(p.positionMs)} / ${clock(p.info.duration_ms)}` : '';
      wrap.classList.toggle('audio-recording', Boolean(recording));
      problem.textContent = p.error && !recording ? (p.error.message || String(p.error)) : '';
    };
    this.player.paints.add(paint);
    wrap.paint = paint;
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', () => this.player.toggle());
    paint();
    this.player.load().catch((err) => { this.player.error = err; paint(); });
    return wrap;
  }

  destroy(dom) {
    this.player.paints.delete(dom.paint);
  }

  ignoreEvent() {
    return true;
  }
}

// A recording whose file changed under its embed (a recording finished while its embed was already
// in the note): its player is dropped and the embed loads the file afresh.
export const reloadRecording = StateEffect.define();

// The embeds' plugin of each editor view, for the keys that act on the recording under the caret.
const embedsOfView = new WeakMap();

// The player of the recording embedded on the caret's line, or null.
export function recordingAtCaret(view) {
  const embeds = embedsOfView.get(view);
  if (!embeds) return null;
  const line = view.state.doc.lineAt(view.state.selection.main.head);
  const target = line.length < 400 ? audioEmbedTarget(line.text) : null;
  return target ? embeds.player(target) : null;
}

// One player per recording of the open note, kept while the note stays open.
export function audioEmbeds(getVaultId) {
  return ViewPlugin.fromClass(class {
    constructor(view) {
      embedsOfView.set(view, this);
      this.players = new Map();
      this.decorations = this.build(view);
    }

    player(relPath) {
      let p = this.players.get(relPath);
      if (!p) {
        p = new Player(getVaultId(), relPath, () => p.paints.forEach((paint) => paint()));
        p.paints = new Set();
        this.players.set(relPath, p);
      }
      return p;
    }

    build(view) {
      const builder = new RangeSetBuilder();
      for (const { from, to } of view.visibleRanges) {
        for (let pos = from; pos <= to;) {
          const line = view.state.doc.lineAt(pos);
          const target = line.length < 400 ? audioEmbedTarget(line.text) : null;
          if (target) builder.add(line.to, line.to, Decoration.widget({ widget: new AudioWidget(this.player(target)), side: 1 }));
          pos = line.to + 1;
        }
      }
      return builder.finish();
    }

    update(update) {
      let reloaded = false;
      for (const tr of update.transactions) {
        for (const effect of tr.effects) {
          if (!effect.is(reloadRecording) || !this.players.has(effect.value)) continue;
          this.players.get(effect.value).close();
          this.players.delete(effect.value);
          reloaded = true;
        }
      }
      if (reloaded || update.docChanged || update.viewportChanged) this.decorations = this.build(update.view);
    }

    destroy() {
      for (const p of this.players.values()) p.close();
    }
  }, { decorations: (v) => v.decorations });
}
