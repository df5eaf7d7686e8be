import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  changeTouches, draftLines, gateText, modelGate, modelQuestion, panelActions, phaseText, reasonText, recordingOfLine, transcriptParagraphs,
} from '../src/transcripts/transcript_text.js';

const MODELS = (readiness) => ({
  engineAvailable: true, unavailableReasonSpec: null, selected: 'tiny',
  models: [{ id: 'small-q5_1', sizeBytes: 190085487, readiness: { kind: 'ready' } }, { id: 'tiny', sizeBytes: 77691713, readiness }],
});
const READY = MODELS({ kind: 'ready' });

function state(phase, flags = {}) {
  return {
    phase, segments: [], provenance: null, recordedAtMs: null, operationId: null,
    canTranscribe: false, canInsert: false, autoCommit: false, ...flags,
  };
}
const actions = (s, models = READY, opts) => panelActions(s, models, opts).map((a) => a.action);

test('a recording embed is found on its own line, in a list item, a task or a quote', () => {
  const cases = [
    ['![[assets/voice-20240501-123000.ogg]]', 'assets/voice-20240501-123000.ogg'],
    ['- ![[assets/v.ogg]]', 'assets/v.ogg'],
    ['  1. ![[assets/v.opus]] ^ab1', 'assets/v.opus'],
    ['- [ ] ![[assets/v.ogg]]', 'assets/v.ogg'],
    ['> ![[assets/v.ogg]]', 'assets/v.ogg'],
    ['see ![[assets/v.ogg]]', null],
    ['![[assets/v.png]]', null],
    ['![[Note]]', null],
  ];
  for (const [line, want] of cases) assert.equal(recordingOfLine(line), want, line);
});

test('each state reads as its phase says, failures in the core\'s own words', () => {
  const cases = [
    [state({ phase: 'pending', awaiting_model: false }), 'Queued for transcription…'],
    [state({ phase: 'pending', awaiting_model: true }), 'Queued: waiting for the speech model to download…'],
    [state({ phase: 'running', progress: 45, elapsed_ms: 72500, draft: [] }), 'Transcribing… 45% (1:12)'],
    [state({ phase: 'running', progress: null, elapsed_ms: null, draft: [] }), 'Transcribing…'],
    [state({ phase: 'listening', heard: [], volatile: '', pending: true }), 'Listening… (decoding)'],
    [state({ phase: 'ready' }), 'Transcript ready.'],
    [state({ phase: 'done' }), 'The transcript is in the note.'],
    [state({ phase: 'failed', reason_spec: { kind: 'download_status', status: 503, failure: true } }),
      'Transcription failed: the download server answered with an error (HTTP 503).'],
    [state({ phase: 'unavailable', reason_spec: { kind: 'unsupported_language', language: 'xx', failure: false } }),
      'Transcription is not available: this device can\'t transcribe “xx”.'],
    [state({ phase: 'failed', reason_spec: { kind: 'host_error', error: { kind: 'Io', detail: 'disk full' }, failure: true } }),
      'Transcription failed: io error: disk full.'],
    [state({ phase: 'no-speech' }), 'No speech was heard in this recording.'],
    [state({ phase: 'none' }, { canTranscribe: true }), 'Not transcribed.'],
    // A recording still being written has nothing to say yet.
    [state({ phase: 'none' }), ''],
  ];
  for (const [s, want] of cases) assert.equal(phaseText(s), want, JSON.stringify(s.phase));
  assert.equal(reasonText({ kind: 'host_error', error: { kind: 'TranscriptionFailed', reason_spec: { kind: 'too_long', minutes: 120 } } }),
    'this recording is longer than 120 minutes');
});

test('the buttons are the ones the core\'s flags allow', () => {
  const cases = [
    [state({ phase: 'none' }, { canTranscribe: true }), ['transcribe']],
    [state({ phase: 'none' }), []],
    [state({ phase: 'pending', awaiting_model: false }, { operationId: 'transcribe-3' }), ['cancel']],
    [state({ phase: 'running', progress: 10, elapsed_ms: 5, draft: [] }, { operationId: 'transcribe-3' }), ['cancel']],
    // No operation id, nothing to cancel.
    [state({ phase: 'running', progress: 10, elapsed_ms: null, draft: [] }), []],
    [state({ phase: 'listening', heard: [], volatile: '', pending: false }, { operationId: 'listen-1' }), ['cancel']],
    [state({ phase: 'ready' }, { canInsert: true }), ['insert', 'dismiss']],
    // Ready with the voice module off: the core offers no insert.
    [state({ phase: 'ready' }), []],
    [state({ phase: 'done' }), []],
    [state({ phase: 'failed', reason_spec: { kind: 'engine_failed', detail: 'x' } }, { canTranscribe: true }), ['transcribe']],
    [state({ phase: 'unavailable', reason_spec: { kind: 'no_engine' } }), []],
    [state({ phase: 'no-speech' }, { canTranscribe: true }), ['transcribe']],
  ];
  for (const [s, want] of cases) assert.deepEqual(actions(s), want, JSON.stringify(s));
  assert.deepEqual(actions(state({ phase: 'ready' }, { canInsert: true }), READY, { dismissed: true }), ['insert']);
  const again = panelActions(state({ phase: 'no-speech' }, { canTranscribe: true }), READY);
  assert.equal(again[0].label, 'Transcribe again');
});

test('a start waits for the chosen model: missing or failed offers its download, downloading offers nothing', () => {
  const start = state({ phase: 'none' }, { canTranscribe: true });
  const cases = [
    [{ kind: 'missing' }, ['download'], 'The speech model tiny is not downloaded yet (78 MB).'],
    [{ kind: 'downloading', done: 38845856, total: 77691713 }, [], 'Downloading the speech model tiny… 49%'],
    [{ kind: 'failed', reason_spec: { kind: 'download_interrupted', failure: true } }, ['download'],
      'The speech model tiny could not be downloaded: the download was interrupted.'],
    [{ kind: 'failed', reason_spec: { kind: 'download_unreachable', failure: true } }, ['download'],
      'The speech model tiny could not be downloaded: no network connection to the download server.'],
    [{ kind: 'ready' }, ['transcribe'], ''],
  ];
  for (const [readiness, want, words] of cases) {
    assert.deepEqual(actions(start, MODELS(readiness)), want, readiness.kind);
    assert.equal(gateText(start, MODELS(readiness)), words);
  }
  // The gate speaks only where a start is possible; an unknown models state leaves it to the core.
  assert.equal(gateText(state({ phase: 'none' }), MODELS({ kind: 'missing' })), '');
  assert.deepEqual(actions(start, null), ['transcribe']);
  const off = { ...READY, engineAvailable: false, unavailableReasonSpec: { kind: 'no_engine', failure: false } };
  assert.equal(modelGate(off).text, 'Transcription is not available: transcription is not available on this platform yet.');
  assert.deepEqual(actions(start, off), []);
  // A job the core gave up for want of the model offers the download again, though no start is allowed.
  const gaveUp = state({ phase: 'unavailable', reason_spec: { kind: 'download_interrupted', failure: true } });
  const failed = MODELS({ kind: 'failed', reason_spec: { kind: 'download_interrupted', failure: true } });
  assert.deepEqual(panelActions(gaveUp, failed), [{ action: 'download', label: 'Download again' }]);
  assert.deepEqual(actions(state({ phase: 'unavailable', reason_spec: { kind: 'too_long', minutes: 120 } }), failed), []);
});

test('a stopped recording asks for its model only when a download is what it lacks', () => {
  const asks = 'Transcribe after recording needs the speech model tiny (78 MB), which is not downloaded yet. Download it now?';
  const cases = [
    [{ kind: 'missing' }, asks],
    [{ kind: 'failed', reason_spec: { kind: 'download_interrupted', failure: true } }, asks],
    [{ kind: 'downloading', done: 1, total: 77691713 }, null],
    [{ kind: 'ready' }, null],
  ];
  for (const [readiness, want] of cases) assert.equal(modelQuestion(MODELS(readiness)), want, readiness.kind);
  assert.equal(modelQuestion(null), null);
  assert.equal(modelQuestion({ ...MODELS({ kind: 'missing' }), engineAvailable: false }), null);
});

test('a vault change reaches a panel when its note, recording or transcript file changed', () => {
  const paths = (over) => ({ kind: 'paths', markdown: [], assets: [], removed: [], renamed: [], ...over });
  const cases = [
    [{ kind: 'all' }, true],
    [paths({ markdown: ['Memo.md'] }), true],
    [paths({ assets: ['assets/voice-1.vtt'] }), true],
    [paths({ removed: ['assets/voice-1.ogg'] }), true],
    [paths({ renamed: [{ from: 'assets/voice-1.vtt', to: 'x.vtt' }] }), true],
    [paths({ markdown: ['Other.md'], assets: ['assets/voice-2.vtt'] }), false],
  ];
  for (const [scope, want] of cases) assert.equal(changeTouches(scope, 'Memo.md', 'assets/voice-1.ogg'), want, JSON.stringify(scope));
});

test('drafts and the finished transcript are shown line by line and paragraph by paragraph', () => {
  assert.deepEqual(draftLines(state({ phase: 'listening', heard: ['one', 'two'], volatile: 'thr', pending: true })),
    [{ text: 'one', volatile: false }, { text: 'two', volatile: false }, { text: 'thr', volatile: true }]);
  assert.deepEqual(draftLines(state({ phase: 'running', progress: 0, elapsed_ms: 0, draft: ['a'] })), [{ text: 'a', volatile: false }]);
  assert.deepEqual(draftLines(state({ phase: 'ready' })), []);
  const seg = (text, paragraph, doubtful = false) => ({ text, start_ms: 0, end_ms: 1, doubtful, paragraph });
  const ready = state({ phase: 'ready' }, { segments: [seg('Hello.', 0), seg('World', 0, true), seg('Next.', 1)] });
  assert.deepEqual(transcriptParagraphs(ready), [
    [{ text: 'Hello.', doubtful: false }, { text: 'World', doubtful: true }],
    [{ text: 'Next.', doubtful: false }],
  ]);
  assert.deepEqual(transcriptParagraphs({ ...ready, phase: { phase: 'done' } }), []);
});
