import assert from 'node:assert/strict';
import { test } from 'node:test';

import { agoText, deviceRows, othersNote, withoutDevice } from '../src/sync/devices/device_rows.js';

const NOW = 1_000_000_000_000;
const device = (over) => ({ actor: '0000000000000002', label: 'laptop', last_seen_ms: null, this_device: false, last_heard_s: null, agreement: null, stale: false, ...over });

test('how long ago, in the largest whole unit', () => {
  const cases = [[NOW, 'just now'], [NOW - 59_000, 'just now'], [NOW - 60_000, '1 minute ago'], [NOW - 5 * 60_000, '5 minutes ago'],
    [NOW - 3_600_000, '1 hour ago'], [NOW - 2 * 86_400_000, '2 days ago'], [NOW + 10_000, 'just now'], [null, null]];
  for (const [ms, want] of cases) assert.equal(agoText(ms, NOW), want, String(ms));
});

test('this device comes first, marked and never retirable; the others carry what is known of them', () => {
  const view = { others_status: 'ok', refreshed_at_ms: NOW, devices: [
    device({ actor: 'b', label: 'phone', last_seen_ms: NOW - 120_000, agreement: 'behind' }),
    device({ actor: 'a', label: 'desk', this_device: true }),
    device({ actor: 'c', label: '', agreement: 'in-agreement', stale: true }),
  ] };
  const rows = deviceRows(view, NOW);
  assert.deepEqual(rows.map((r) => [r.actor, r.thisDevice, r.retirable]), [['a', true, false], ['b', false, true], ['c', false, true]]);
  assert.deepEqual(rows[0].notes, ['this device']);
  assert.deepEqual(rows[1].notes, ['last seen 2 minutes ago', 'behind']);
  // A device without a name is shown by its actor id.
  assert.equal(rows[2].label, 'c');
  assert.deepEqual(rows[2].notes, ['never seen', 'in agreement', 'not heard from in 30 days or more']);
});

test('why the other devices are missing', () => {
  const cases = [['ok', null], ['unreachable', /could not be reached/], ['unauthorized', /did not accept/], ['session-expired', /sign in again/]];
  for (const [others_status, want] of cases) {
    const note = othersNote({ others_status, devices: [] });
    if (want === null) assert.equal(note, null);
    else assert.match(note, want, others_status);
  }
});

test('a retired device leaves the view, the others stay', () => {
  const view = { others_status: 'ok', refreshed_at_ms: NOW, devices: [device({ actor: 'a', this_device: true }), device({ actor: 'b' })] };
  const left = withoutDevice(view, 'b');
  assert.deepEqual(left.devices.map((d) => d.actor), ['a']);
  assert.equal(left.refreshed_at_ms, NOW);
  assert.equal(view.devices.length, 2);
});
