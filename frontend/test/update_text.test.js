import assert from 'node:assert/strict';
import { test } from 'node:test';

import { updateView } from '../src/settings/update_text.js';

test('the update status says what is offered and the next step', () => {
  const update = (owner, install) => ({ whats_new: null, update: { version: '0.70.0', url: 'https://x/download', owner, install } });
  const cases = [
    [{ whats_new: null, update: null }, null, null],
    [update('tovel', { phase: 'idle' }), 'Tovel 0.70.0 is available.', 'start_update_download'],
    [update('tovel', { phase: 'downloading', percent: 40 }), 'Downloading Tovel 0.70.0… 40%', null],
    [update('tovel', { phase: 'ready' }), 'Tovel 0.70.0 is downloaded.', 'install_update'],
    [update('tovel', { phase: 'installed' }), 'Tovel 0.70.0 is installed; it runs after a restart.', 'restart_to_update'],
    [update('tovel', { phase: 'failed', kind: 'network', retryable: true }), 'Tovel 0.70.0 could not be updated: the download broke off.', 'start_update_download'],
    [update('tovel', { phase: 'failed', kind: 'unreachable', retryable: true }), 'Tovel 0.70.0 could not be updated: there is no network connection to the update server.', 'start_update_download'],
    [update('tovel', { phase: 'failed', kind: 'signature', retryable: false }), 'Tovel 0.70.0 could not be updated: the download was not signed by Tovel.', null],
    [update('packageManager', { phase: 'idle' }), "Tovel 0.70.0 is available from your system's package manager.", null],
    [update('download', { phase: 'idle' }), 'Tovel 0.70.0 is available at https://x/download.', null],
  ];
  for (const [status, text, action] of cases) {
    const view = updateView(status);
    assert.equal(view.update, text, JSON.stringify(status));
    assert.equal(view.action, action, JSON.stringify(status));
  }
});

test('what is new after an update, and a check that keeps failing', () => {
  const view = updateView({ whats_new: { version: '0.65.0', summary: 'Better.' }, update: null, check_stale: true });
  assert.equal(view.whatsNew, 'New in 0.65.0: Better.');
  assert.match(view.stale, /two weeks/);
  assert.equal(updateView(null).whatsNew, null);
});
