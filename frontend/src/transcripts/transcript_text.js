// What the transcript panel under a recording says and offers, decided from the core's transcript
// state and its speech models state alone. No bridge or page here, so node can test it.
import { audioEmbedTarget } from '../editor/audio_text.js';

// The recording a line embeds, also inside a list item, task or quote ("- ![[assets/….ogg]]").
export function recordingOfLine(lineText) {
  const inner = lineText.replace(/^\s*(?:>\s?)*/, '').replace(/^(?:[-*+]|\d+[.)])\s+/, '').replace(/^\[[ xX]\]\s+/, '');
  return audioEmbedTarget(inner);
}

// The application's error of a "host_error" reason, in its own words where the core gives them.
const HOST_KINDS = {
  Io: 'io error: ', Config: 'config error: ', Vault: 'vault error: ', Editor: 'editor error: ', InvalidPath: 'invalid path: ',
};
function hostErrorText(error) {
  if (!error || typeof error !== 'object') return 'an error of the application';
  if (error.kind === 'TranscriptionFailed' && error.reason_spec) return reasonText(error.reason_spec);
  if (typeof error.message === 'string') return error.message;
  if (typeof error.detail === 'string') return (HOST_KINDS[error.kind] || '') + error.detail;
  return String(error.kind || 'an error of the application');
}

// A voice reason (the core's reply form, tagged by "kind") as the core words it.
export function reasonText(reason) {
  if (!reason || typeof reason.kind !== 'string') return '';
  switch (reason.kind) {
    case 'unsupported_language': return `this device can't transcribe “${reason.language}”`;
    case 'recording_not_here': return "this recording isn't on this device yet";
    case 'not_ogg_opus': return 'only Ogg Opus recordings can be transcribed on this device';
    case 'too_long': return `this recording is longer than ${reason.minutes} minutes`;
    case 'no_engine': return 'transcription is not available on this platform yet';
    case 'model_load_failed': return `the model did not load: ${reason.detail}`;
    case 'unknown_model': return `there is no model called “${reason.model}”`;
    case 'model_not_downloaded': return 'the model is not downloaded yet';
    case 'download_status': return `the download server answered with an error (HTTP ${reason.status})`;
    case 'download_interrupted': return 'the download was interrupted';
    case 'download_unreachable': return 'no network connection to the download server';
    case 'download_damaged': return 'the downloaded file was damaged, so it was deleted';
    case 'download_unwritable': return 'the model could not be saved in the models folder';
    case 'helper_stopped': return 'the speech helper stopped';
    case 'helper_missing': return 'the speech helper is missing from this build';
    case 'helper_silent': return "the speech helper didn't answer";
    case 'helper_not_started': return `the speech helper didn't start: ${reason.detail}`;
    case 'helper_protocol': return `the speech helper answered something unexpected: ${reason.detail}`;
    case 'path_unsupported': return "this recording's path can't be passed to the speech helper";
    case 'speech_data_failed': return `the speech data did not install: ${reason.detail}`;
    case 'engine_failed': return `the speech engine failed: ${reason.detail}`;
    case 'engine_unreachable': return `the speech engine could not be reached: ${reason.detail}`;
    case 'host_error': return hostErrorText(reason.error);
    default: return reason.kind.replaceAll('_', ' ');
  }
}

// The chosen speech model's row of the models state, or null when it cannot be told.
function chosenModel(models) {
  if (!models || !Array.isArray(models.models)) return null;
  return models.models.find((m) => m.id === models.selected) || null;
}

// What stands between a start and a model on disk: null when nothing does (or the models state is
// not known, and the core decides), else {kind, text, canDownload}.
export function modelGate(models) {
  if (!models) return null;
  if (models.engineAvailable === false) {
    return { kind: 'engine', text: `Transcription is not available: ${reasonText(models.unavailableReasonSpec)}.`, canDownload: false };
  }
  const row = chosenModel(models);
  if (!row) return null;
  const r = row.readiness || {};
  const mb = `${Math.round((row.sizeBytes || 0) / 1_000_000)} MB`;
  switch (r.kind) {
    case 'ready': return null;
    case 'missing':
      return { kind: 'missing', text: `The speech model ${row.id} is not downloaded yet (${mb}).`, canDownload: true };
    case 'downloading': {
      const pct = r.total > 0 ? Math.floor((Math.min(r.done, r.total) * 100) / r.total) : 0;
      return { kind: 'downloading', text: `Downloading the speech model ${row.id}… ${pct}%`, canDownload: false };
    }
    case 'failed':
      return { kind: 'failed', text: `The speech model ${row.id} could not be downloaded: ${reasonText(r.reason_spec)}.`, canDownload: true };
    default: return null;
  }
}

// The question a stopped recording asks before its model is downloaded (the download is large and
// only a yes starts it), or null when the chosen model is on disk, on its way, or not known.
export function modelQuestion(models) {
  const gate = modelGate(models);
  if (!gate || !gate.canDownload) return null;
  const row = chosenModel(models);
  const mb = `${Math.round((row.sizeBytes || 0) / 1_000_000)} MB`;
  return `Transcribe after recording needs the speech model ${row.id} (${mb}), which is not downloaded yet. Download it now?`;
}

// "m:ss" of a span in milliseconds.
function clock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

// The panel's status line for a state.
export function phaseText(state) {
  const phase = state && state.phase ? state.phase : { phase: 'none' };
  switch (phase.phase) {
    case 'listening': return phase.pending ? 'Listening… (decoding)' : 'Listening…';
    case 'pending': return phase.awaiting_model ? 'Queued: waiting for the speech model to download…' : 'Queued for transcription…';
    case 'running': {
      const parts = ['Transcribing…'];
      if (phase.progress !== null && phase.progress !== undefined) parts.push(`${phase.progress}%`);
      if (phase.elapsed_ms !== null && phase.elapsed_ms !== undefined) parts.push(`(${clock(phase.elapsed_ms)})`);
      return parts.join(' ');
    }
    case 'ready': return 'Transcript ready.';
    case 'done': return 'The transcript is in the note.';
    case 'failed': return `Transcription failed: ${reasonText(phase.reason_spec)}.`;
    case 'unavailable': return `Transcription is not available: ${reasonText(phase.reason_spec)}.`;
    case 'no-speech': return 'No speech was heard in this recording.';
    default: return state && state.canTranscribe ? 'Not transcribed.' : '';
  }
}

// The draft lines shown while a transcription runs or listens: [{text, volatile}].
export function draftLines(state) {
  const phase = state && state.phase;
  if (!phase) return [];
  if (phase.phase === 'running') return (phase.draft || []).map((text) => ({ text, volatile: false }));
  if (phase.phase !== 'listening') return [];
  const lines = (phase.heard || []).map((text) => ({ text, volatile: false }));
  if (phase.volatile) lines.push({ text: phase.volatile, volatile: true });
  return lines;
}

// The finished transcript as paragraphs of segments: [[{text, doubtful}], …].
export function transcriptParagraphs(state) {
  const phase = state && state.phase && state.phase.phase;
  if (phase !== 'ready') return [];
  const paragraphs = [];
  for (const s of state.segments || []) {
    const last = paragraphs[paragraphs.length - 1];
    if (last && last.number === s.paragraph) last.segments.push({ text: s.text, doubtful: !!s.doubtful });
    else paragraphs.push({ number: s.paragraph, segments: [{ text: s.text, doubtful: !!s.doubtful }] });
  }
  return paragraphs.map((p) => p.segments);
}

// The buttons a state offers, in order: each {action, label}. Actions: "transcribe", "download",
// "cancel", "insert", "dismiss". `dismissed` is true once the user put a ready transcript aside.
export function panelActions(state, models, { dismissed = false } = {}) {
  if (!state) return [];
  const phase = state.phase ? state.phase.phase : 'none';
  const out = [];
  if ((phase === 'pending' || phase === 'running' || phase === 'listening') && state.operationId) {
    out.push({ action: 'cancel', label: 'Cancel' });
  }
  if (state.canInsert) {
    out.push({ action: 'insert', label: 'Insert transcript' });
    if (!dismissed) out.push({ action: 'dismiss', label: 'Not now' });
  }
  const gate = modelGate(models);
  if (gate && gate.canDownload && wantsModel(state)) {
    out.push({ action: 'download', label: gate.kind === 'failed' ? 'Download again' : 'Download model' });
  } else if (state.canTranscribe && !gate) {
    const again = phase === 'failed' || phase === 'no-speech' || phase === 'unavailable';
    out.push({ action: 'transcribe', label: again ? 'Transcribe again' : 'Transcribe' });
  }
  return out;
}

// Reasons that a download of the chosen model answers.
const MODEL_REASONS = new Set([
  'model_not_downloaded', 'download_status', 'download_interrupted', 'download_unreachable', 'download_damaged', 'download_unwritable',
]);

// Whether the recording waits on the model: a start is allowed, or the core stopped for want of it.
export function wantsModel(state) {
  if (!state) return false;
  const reason = state.phase && state.phase.reason_spec;
  return state.canTranscribe || !!(reason && MODEL_REASONS.has(reason.kind));
}

// The line under the status about the model, shown only where a start or a download is what the
// user would do next.
export function gateText(state, models) {
  if (!state || !wantsModel(state)) return '';
  const gate = modelGate(models);
  return gate ? gate.text : '';
}

// Whether a vault change (the core's "vault://changed" scope) may change a recording's transcript
// state: its note, the recording or its transcript file changed.
export function changeTouches(scope, noteRelPath, relPath) {
  if (!scope || scope.kind === 'all') return true;
  const sidecar = relPath.replace(/\.[^./]+$/, '.vtt');
  const paths = new Set([...(scope.markdown || []), ...(scope.assets || []), ...(scope.removed || []),
    ...(scope.renamed || []).flatMap((r) => [r.from, r.to])]);
  return paths.has(noteRelPath) || paths.has(relPath) || paths.has(sidecar);
}
