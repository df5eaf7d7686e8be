import assert from 'node:assert/strict';
import { test } from 'node:test';

import { barView, updateView } from '../src/updates/update_text.js';

const update = (owner, install) => ({ whats_new: null, update: { version: '0.70.0', url: 'https://x/download', owner, install } });

test('the update status says what is offered and the next step', () => {
  const cases = [
    [{ whats_new: null, update: null }, null, null],
    [update('tovel', { phase: 'idle' }), 'Tovel 0.70.0 is available.', 'start_update_download'],
    [update('tovel', { phase: 'downloading', percent: 40 }), 'Downloading Tovel 0.70.0… 40%', null],
    [update('tovel', { phase: 'downloading', percent: null }), 'Downloading Tovel 0.70.0…', null],
    [update('tovel', { phase: 'ready' }), 'Tovel 0.70.0 is downloaded.', 'install_update'],
    [update('tovel', { phase: 'installing' }), 'Installing Tovel 0.70.0…', null],
    [update('tovel', { phase: 'installed' }), 'Tovel 0.70.0 is installed; it runs after a restart.', 'restart_to_update'],
    [update('tovel', { phase: 'failed', kind: 'network', retryable: true, suspect: false }), 'Tovel 0.70.0 could not be updated: the download broke off.', 'start_update_download'],
    [update('tovel', { phase: 'failed', kind: 'unreachable', retryable: true }), 'Tovel 0.70.0 could not be updated: there is no network connection to the update server.', 'start_update_download'],
    [update('tovel', { phase: 'failed', kind: 'signature', retryable: false, suspect: true }), 'Tovel 0.70.0 could not be updated: the download was not signed by Tovel.', null],
    [update('tovel', { phase: 'failed', kind: 'notWritable', retryable: false, suspect: false }), 'Tovel 0.70.0 could not be updated: Tovel cannot write where it is installed.', null],
    [update('packageManager', { phase: 'idle' }), "Tovel 0.70.0 is available from your system's package manager.", null],
    [update('download', { phase: 'idle' }), 'Tovel 0.70.0 is available on the download page.', null],
  ];
  for (const [status, text, action] of cases) {
    const view = updateView(status);
    assert.equal(view.update, text, JSON.stringify(status));
    assert.equal(view.action, action, JSON.stringify(status));
    assert.equal(view.actionLabel === 'Try again', action !== null && status.update.install.phase === 'failed', JSON.stringify(status));
  }
});

test('a suspect file is named as such, and a copy Tovel does not replace points to the download page', () => {
  const cases = [
    [update('tovel', { phase: 'failed', kind: 'signature', retryable: false, suspect: true }), true, null],
    [update('tovel', { phase: 'failed', kind: 'damaged', retryable: true, suspect: false }), false, null],
    [update('packageManager', { phase: 'idle' }), false, 'https://x/download'],
    [update('download', { phase: 'idle' }), false, 'https://x/download'],
    [update('tovel', { phase: 'idle' }), false, null],
  ];
  for (const [status, suspect, link] of cases) {
    const view = updateView(status);
    assert.equal(Boolean(view.suspect), suspect, JSON.stringify(status));
    if (suspect) assert.match(view.suspect, /suspect/);
    assert.equal(view.link, link, JSON.stringify(status));
  }
});

test('the status bar offers the release with its next step', () => {
  const cases = [
    [{ update: null }, null],
    [update('tovel', { phase: 'idle' }), { text: 'Tovel 0.70.0 is available', action: 'start_update_download', label: 'Download', alert: false }],
    [update('tovel', { phase: 'downloading', percent: 7 }), { text: 'Downloading 0.70.0 · 7%', action: null, label: null, alert: false }],
    [update('tovel', { phase: 'ready' }), { text: 'Tovel 0.70.0 is ready to install', action: 'install_update', label: 'Install', alert: false }],
    [update('tovel', { phase: 'installed' }), { text: 'Tovel 0.70.0 is installed', action: 'restart_to_update', label: 'Restart', alert: false }],
    [update('tovel', { phase: 'failed', kind: 'signature', retryable: false, suspect: true }), { text: 'Update to 0.70.0 failed', action: null, label: null, alert: true }],
    [update('download', { phase: 'idle' }), { text: 'Tovel 0.70.0 is available', action: null, label: null, alert: false }],
  ];
  for (const [status, bar] of cases) assert.deepEqual(barView(status), bar, JSON.stringify(status));
});

test('what is new after an update, and a check that keeps failing', () => {
  const view = updateView({ whats_new: { version: '0.65.0', summary: 'Better.' }, update: null, check_stale: true });
  assert.equal(view.whatsNew, 'New in 0.65.0: Better.');
  assert.match(view.stale, /two weeks/);
  assert.equal(updateView(null).whatsNew, null);
  assert.equal(updateView({ check_stale: false }).stale, null);
});
