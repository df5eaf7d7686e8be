import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cancelCall, feedItems, itemLine } from '../src/activity/lines.js';

const item = (seq, lineSpec, extra = {}) => ({ seq, source: 'note_export', lineSpec, cancellable: null, outcome: null, ...extra });

test('each state of an item is worded with its label', () => {
  const cases = [
    [{ kind: 'progress', done: 2, total: 4, label: { kind: 'exporting', name: 'Plan' } }, {}, { title: 'Exporting Plan', state: '2 of 4', failed: false }],
    [{ kind: 'running', label: { kind: 'downloading_model', name: 'tiny', bytes: null } }, {}, { title: 'Downloading the speech model tiny', state: 'running', failed: false }],
    [{ kind: 'running', label: { kind: 'transcribing', name: 'a.ogg' } }, { stale: true, staleMinutes: 3 }, { title: 'Transcribing a.ogg', state: 'still running after 3 min', failed: false }],
    [{ kind: 'cancelled', label: { kind: 'exporting', name: 'Plan' } }, {}, { title: 'Exporting Plan', state: 'cancelled', failed: false }],
    [{ kind: 'failed', label: { kind: 'capture', filed: 1, skipped: 2 }, reason: { kind: 'ended_unexpectedly' } }, {}, { title: 'Captured 1 clip, 2 skipped', state: 'it ended unexpectedly', failed: true }],
    // The core's form of a failed download: its reason tagged by kind, worded as the voice views word it.
    [{ kind: 'failed', label: { kind: 'downloading_detector', bytes: 0 }, reason: { kind: 'error', error: { kind: 'TranscriptionFailed', reason_spec: { kind: 'download_interrupted', failure: true } } } }, {},
      { title: 'Downloading the speech detector', state: 'the download was interrupted', failed: true }],
    [{ kind: 'failed', label: { kind: 'downloading_model', name: 'tiny', bytes: 0 }, reason: { kind: 'error', error: { kind: 'TranscriptionFailed', reason_spec: { kind: 'download_unreachable', failure: true } } } }, {},
      { title: 'Downloading the speech model tiny', state: 'no network connection to the download server', failed: true }],
    [{ kind: 'done', label: { kind: 'no_such_label' } }, {}, { title: 'Working', state: 'done', failed: false }],
  ];
  for (const [lineSpec, extra, want] of cases) assert.deepEqual(itemLine(item(1, lineSpec, extra)), want, JSON.stringify(lineSpec));
});

test('only running exports and transcriptions the window can stop offer a command', () => {
  assert.deepEqual(cancelCall(item(1, {}, { cancellable: 'job-7' })), ['export_cancel', { operationId: 'job-7' }]);
  assert.deepEqual(cancelCall(item(1, {}, { source: 'transcribe', cancellable: 'listen-3' })), ['voice_transcribe_cancel', { operationId: 'listen-3' }]);
  assert.equal(cancelCall(item(1, {}, { cancellable: null })), null);
  assert.equal(cancelCall(item(1, {}, { cancellable: 'job-7', outcome: 'ok' })), null, 'an ended item is not stopped');
  assert.equal(cancelCall(item(1, {}, { source: 'sync_round', cancellable: 'x' })), null);
});

test('the feed lists running work first, then the log newest first, each item once', () => {
  const snapshot = { live: [item(5, {}), item(7, {})], log: [item(2, {}), item(7, {}), item(4, {})] };
  assert.deepEqual(feedItems(snapshot).map((i) => i.seq), [5, 7, 4, 2]);
  assert.deepEqual(feedItems(null), []);
});
