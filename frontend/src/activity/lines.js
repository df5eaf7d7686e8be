// How the activity feed words one item of the core's activity snapshot, and which command stops it.
// No page here, so it is tested alone.
import { reasonText } from '../transcripts/transcript_text.js';

const LABELS = {
  syncing: (l) => `Syncing ${l.vault}`,
  syncing_assets: () => 'Syncing attachments',
  exporting: (l) => `Exporting ${l.name}`,
  importing: (l) => `Importing ${l.name}`,
  importing_vault: () => 'Importing a vault',
  files_not_imported: (l) => `${l.count} ${l.count === 1 ? 'file was' : 'files were'} not imported`,
  unsaved_changes_found: (l) => `Unsaved changes found in ${l.note}`,
  paste: () => 'Pasting',
  capture: (l) => `Captured ${l.filed} ${l.filed === 1 ? 'clip' : 'clips'}${l.skipped ? `, ${l.skipped} skipped` : ''}`,
  transcribing: (l) => `Transcribing ${l.name}`,
  listening: (l) => `Listening to ${l.name}`,
  downloading_model: (l) => `Downloading the speech model ${l.name}`,
  downloading_detector: () => 'Downloading the speech detector',
};

export function labelText(label) {
  const word = label && LABELS[label.kind];
  return word ? word(label) : 'Working';
}

// The failure's sentence as the core worded it, or what kind of end it was.
export function failureText(reason) {
  if (!reason) return 'failed';
  if (reason.kind === 'ended_unexpectedly') return 'it ended unexpectedly';
  const error = reason.error;
  if (!error || typeof error !== 'object') return 'failed';
  if (typeof error.message === 'string' && error.message) return error.message;
  // A speech model download or a transcription: its reason in the words the transcript panel and
  // the voice settings use.
  if (error.kind === 'TranscriptionFailed' && error.reason_spec) return reasonText(error.reason_spec) || 'failed';
  // The core's error record: its kind and the texts it carries (a path, a model, the OS's words).
  const kind = String(error.kind || 'failed').replace(/([a-z])([A-Z])/g, '$1 $2').replace(/_/g, ' ').toLowerCase();
  const texts = Object.entries(error)
    .filter(([key, value]) => key !== 'kind' && typeof value === 'string' && value)
    .map(([, value]) => value);
  return texts.length ? `${kind}: ${texts.join(', ')}` : kind;
}

// {title, state, failed} for one item.
export function itemLine(item) {
  const line = item.lineSpec || {};
  const title = labelText(line.label);
  switch (line.kind) {
    case 'progress': return { title, state: `${line.done} of ${line.total}`, failed: false };
    case 'running': return { title, state: item.stale ? `still running after ${item.staleMinutes} min` : 'running', failed: false };
    case 'done': return { title, state: 'done', failed: false };
    case 'cancelled': return { title, state: 'cancelled', failed: false };
    case 'failed': return { title, state: failureText(line.reason), failed: true };
    default: return { title, state: '', failed: false };
  }
}

// The command and arguments that stop a running item, or null when the window cannot stop it.
export function cancelCall(item) {
  if (item.cancellable === null || item.cancellable === undefined || item.outcome) return null;
  switch (item.source) {
    case 'note_export': return ['export_cancel', { operationId: item.cancellable }];
    case 'transcribe': return ['voice_transcribe_cancel', { operationId: item.cancellable }];
    default: return null;
  }
}

// Running items first, then the log newest first, each once.
export function feedItems(snapshot) {
  const seen = new Set();
  const out = [];
  for (const item of [...(snapshot?.live || []), ...[...(snapshot?.log || [])].sort((a, b) => b.seq - a.seq)]) {
    if (seen.has(item.seq)) continue;
    seen.add(item.seq);
    out.push(item);
  }
  return out;
}
