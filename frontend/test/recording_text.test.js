import assert from 'node:assert/strict';
import { test } from 'node:test';

import { embedLineChange, embedLineEdit, levelPercent, meterText, readinessText } from '../src/voice/recording_text.js';

function apply(text, change) {
  return text.slice(0, change.from) + change.insert + text.slice(change.to);
}

test('a caret recording gets a line of its own above or below the caret line', () => {
  const text = 'one\ntwo\nthree';
  // "two" spans 4..7.
  assert.equal(apply(text, embedLineChange(4, 7, '![[a.ogg]]', 'below')), 'one\ntwo\n![[a.ogg]]\nthree');
  assert.equal(apply(text, embedLineChange(4, 7, '![[a.ogg]]', 'above')), 'one\n![[a.ogg]]\ntwo\nthree');
  assert.equal(apply('', embedLineChange(0, 0, '![[a.ogg]]', 'below')), '\n![[a.ogg]]');
});

test('the embed line is rewritten or taken out with its line break, and only an exact line counts', () => {
  const cases = [
    ['a\n![[x.ogg]]\nb', null, 'a\nb'],
    ['a\n![[x.ogg]]', null, 'a'],
    ['![[x.ogg]]\nb', null, 'b'],
    ['![[x.ogg]]', null, ''],
    ['a\n![[x.ogg]]\nb', '![[x-1.ogg]]', 'a\n![[x-1.ogg]]\nb'],
    ['see ![[x.ogg]]\n![[x.ogg]]', null, 'see ![[x.ogg]]'],
  ];
  for (const [text, replacement, expected] of cases) {
    assert.equal(apply(text, embedLineEdit(text, '![[x.ogg]]', replacement)), expected, JSON.stringify(text));
  }
  assert.equal(embedLineEdit('a\nsee ![[x.ogg]] here', '![[x.ogg]]', null), null);
});

test('the meter shows the time so far and the time left once the core counts it', () => {
  assert.equal(meterText({ elapsedMs: 65_999, remainingMs: null }), '1:05');
  assert.equal(meterText({ elapsedMs: 3_000, remainingMs: 42_500 }), '0:03 · 0:42 left');
  assert.equal(meterText({ elapsedMs: 0, remainingMs: 0 }), '0:00 · 0:00 left');
  const levels = [[0, 0], [0.5, 50], [1, 100], [1.7, 100], [-0.1, 0], [NaN, 0]];
  for (const [level, pct] of levels) assert.equal(levelPercent(level), pct, String(level));
});

test('a model row reads as its state', () => {
  assert.equal(readinessText({ kind: 'ready' }, 1), 'Ready');
  assert.equal(readinessText({ kind: 'missing' }, 75_000_000), 'Not downloaded (75 MB)');
  assert.equal(readinessText({ kind: 'downloading', done: 1, total: 3 }, 3), 'Downloading… 33%');
  const failed = [
    [{ kind: 'download_status', status: 503, failure: true }, 'Download failed: the download server answered with an error (HTTP 503)'],
    [{ kind: 'download_interrupted', failure: true }, 'Download failed: the download was interrupted'],
    [{ kind: 'download_unreachable', failure: true }, 'Download failed: no network connection to the download server'],
    [{ kind: 'host_error', error: { kind: 'Io', message: 'disk full' }, failure: true }, 'Download failed: disk full'],
    [null, 'Download failed'],
  ];
  for (const [reason, text] of failed) assert.equal(readinessText({ kind: 'failed', reason_spec: reason }, 3), text);
});
