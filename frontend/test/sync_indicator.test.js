import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  integrityText, lastErrorText, offeredRepairs, offersRejoin, rebuildText, syncIndicator, syncTimeText,
} from '../src/sync/status/indicator.js';

const NOW = new Date(2026, 11, 20, 15, 30).getTime();
const caps = (over = {}) => ({
  can_enable: false, can_disable: false, can_sync_now: false, needs_unlock: false, can_reset: false, can_rebuild: false,
  can_start_new_identity: false, ...over,
});
const status = (over = {}) => ({
  state: 'synced', capabilities: caps(), pending: 0, last_sync_ms: new Date(2026, 11, 20, 14, 5).getTime(), last_attempt_ms: null,
  last_error_spec: null, last_error_trace_id: null, failed_pages: 0, recovered: false, recovering: false, decisions: [], notices: [],
  vault_key_mismatch: false, vault_lineage_replaced: false, vault_root_mismatch: false, vault_relay_lost: false,
  vault_transition_pending: false, vault_root_lost: false, rejoin_outcome: null, offers_reset: false,
  password_changed_elsewhere: false, progress: null, needs_attention: [], integrity: null, ...over,
});
const online = { session: 'signed-in', reachability: 'online' };

test('each of the sixteen state words has its own indicator', () => {
  const cases = [
    ['no-account', {}, 'No sync account', 'account'],
    ['signed-out', {}, 'Signed out', 'signIn'],
    ['session-expired', {}, 'Session expired', 'signIn'],
    ['disabled', {}, 'Sync is off', 'enable'],
    ['locked', {}, 'Locked', 'unlock'],
    ['synced', {}, 'Up to date', 'syncNow'],
    ['syncing', { progress: { synced: 3, total: 7 } }, 'Syncing… 3 of 7', null],
    ['pending', { pending: 2 }, 'Waiting to sync', 'syncNow'],
    ['error', { last_error_spec: { kind: 'internal', detail: 'x', failure: true } }, 'Sync failed', 'syncNow'],
    ['internal-error', {}, 'Sync stopped', 'repairs'],
    ['decision', { decisions: [{ path: 'Plan.md', kind: 'lineage' }] }, '1 note needs a decision', 'decisions'],
    ['password-changed-elsewhere', {}, 'Password changed on another device', 'unlock'],
    ['needs-attention', { needs_attention: [{ path: 'a.md', cause: 'reopened' }, { path: 'b.md', cause: 'unattributed' }] }, '2 notes need attention', 'decisions'],
    ['forked', { integrity: { kind: 'forked', vault: '/v', device: 'laptop', missing_count: 4 } }, 'Fork alarm', 'repairs'],
    ['store-refused', {}, 'Sync data can\'t be read', 'repairs'],
    ['corrupt', {}, 'Sync data is damaged', 'repairs'],
  ];
  assert.equal(new Set(cases.map((c) => c[0])).size, 16);
  for (const [state, over, text, action] of cases) {
    const got = syncIndicator(status({ state, ...over }), online, NOW);
    assert.equal(got.state, state);
    assert.equal(got.text, text, state);
    assert.equal(got.action, action, state);
  }
});

test('the indicator\'s details: the last sync time, progress without a total, plural decisions, vault-level conditions', () => {
  assert.equal(syncIndicator(status(), online, NOW).detail, 'Last synced at 14:05.');
  // Just turned on, before its first round has ended.
  assert.deepEqual(Object.values(syncIndicator(status({ last_sync_ms: null }), online, NOW)).slice(1, 3), ['Waiting to sync', 'busy']);
  assert.equal(syncIndicator(status({ state: 'syncing', progress: null }), online, NOW).text, 'Syncing…');
  assert.equal(syncIndicator(status({ state: 'decision', decisions: [{ path: 'a', kind: 'identity' }, { path: 'b', kind: 'lineage' }] }), online).text,
    '2 notes need a decision');
  const vaultLevel = [
    [{ rejoin_outcome: 'Waiting' }, 'Waiting for the new copy'],
    [{ rejoin_outcome: 'NeedsAction' }, 'The new copy needs action'],
    [{ vault_lineage_replaced: true }, 'This vault was replaced on another device'],
    [{ vault_key_mismatch: true }, 'The relay refuses this device\'s key'],
    [{ vault_root_mismatch: true }, 'The relay disagrees about this vault'],
    [{ vault_relay_lost: true }, 'The relay lost this vault'],
  ];
  for (const [over, text] of vaultLevel) {
    const got = syncIndicator(status({ state: 'decision', ...over }), online);
    assert.equal(got.text, text);
    assert.equal(got.action, 'repairs');
  }
});

test('the network\'s state stands over a working vault, not over one that is off or in trouble', () => {
  const cases = [
    ['synced', 'offline', 'Offline', null],
    ['pending', 'offline', 'Offline', null],
    ['syncing', 'relay-unreachable', 'Can\'t reach the relay', 'checkAgain'],
    ['error', 'relay-unreachable', 'Can\'t reach the relay', 'checkAgain'],
    ['disabled', 'offline', 'Sync is off', 'enable'],
    ['locked', 'relay-unreachable', 'Locked', 'unlock'],
    ['synced', 'unknown', 'Up to date', 'syncNow'],
  ];
  for (const [state, reachability, text, action] of cases) {
    const got = syncIndicator(status({ state }), { session: 'signed-in', reachability });
    assert.deepEqual([got.text, got.action], [text, action], `${state} ${reachability}`);
  }
});

test('without a vault status the account\'s session speaks', () => {
  assert.equal(syncIndicator(null, { session: 'signed-out' }).text, 'Signed out');
  assert.equal(syncIndicator(null, { session: 'session-expired' }).action, 'signIn');
  assert.equal(syncIndicator(null, null).action, 'account');
});

test('the fork alarm\'s banner names the device and the missing count; each integrity kind has its sentence', () => {
  const cases = [
    [{ kind: 'forked', device: 'laptop', missing_count: 3 }, /withholding 3 changes that “laptop” made/],
    [{ kind: 'forked', device: 'laptop', missing_count: 1 }, /withholding 1 change that/],
    [{ kind: 'tamper', device: null, missing_count: null }, /page history the relay serves does not match/],
    [{ kind: 'registry-diverged', device: 'phone' }, /“phone” holds a different list/],
    [{ kind: 'pages-diverged', device: 'phone' }, /“phone” holds notes whose text differs/],
    [{ kind: 'heartbeat-suppressed', device: null }, /hiding another device's check-ins/],
  ];
  for (const [report, want] of cases) {
    assert.match(integrityText(report), want, report.kind);
    assert.match(syncIndicator(status({ state: 'forked', integrity: report }), online).banner, want);
  }
  assert.equal(integrityText(null), null);
  // With notes needing attention the state word is theirs, but the alarm's banner still shows.
  const both = syncIndicator(status({ state: 'needs-attention', needs_attention: [{ path: 'a', cause: 'reopened' }], integrity: cases[0][0] }), online);
  assert.match(both.banner, /laptop/);
});

test('the recorded error in the core\'s words with its trace id', () => {
  const cases = [
    [{ kind: 'page_failed', path: 'a.md', detail: 'too big', failure: true }, null, 'a.md could not be synced: too big'],
    [{ kind: 'name_unstorable', path: 'b?.md', failure: false }, null, 'b?.md has a name the relay cannot store.'],
    [{ kind: 'round_failed', error: { kind: 'Sync', message: 'relay said no' }, failure: true }, 't-42', 'The last sync failed: relay said no (trace t-42)'],
    [{ kind: 'round_failed', error: { kind: 'Offline' }, failure: false }, null, 'The last sync failed: Offline'],
    [{ kind: 'internal', detail: 'oops', failure: true }, null, 'Sync stopped on an internal fault: oops'],
    [{ kind: 'store_newer_build', failure: false }, null, /newer version/],
    [{ kind: 'store_corrupt', failure: true }, null, /damaged/],
  ];
  for (const [spec, trace, want] of cases) {
    if (want instanceof RegExp) assert.match(lastErrorText(spec, trace), want);
    else assert.equal(lastErrorText(spec, trace), want);
  }
  assert.equal(lastErrorText(null), null);
  assert.equal(syncIndicator(status({ state: 'error', last_error_spec: cases[0][0] }), online).detail, cases[0][2]);
});

test('repairs follow the capability flags and marks; rebuild outcomes are explained', () => {
  const ids = (over) => offeredRepairs(status(over)).map((r) => r.id);
  assert.deepEqual(ids({}), []);
  assert.deepEqual(ids({ state: 'corrupt', capabilities: caps({ can_rebuild: true }) }), ['rebuild']);
  assert.deepEqual(ids({ capabilities: caps({ can_start_new_identity: true, can_reset: true }) }), ['new-identity', 'reset']);
  assert.deepEqual(ids({ state: 'decision', vault_root_mismatch: true }), ['reestablish', 'supersede']);
  assert.deepEqual(ids({ state: 'decision', vault_key_mismatch: true }), ['supersede']);
  for (const repair of offeredRepairs(status({ vault_relay_lost: true, vault_lineage_replaced: true, capabilities: caps({ can_reset: true }) }))) {
    assert.match(repair.question, /other devices/, repair.id);
  }
  assert.match(rebuildText('KeptIdentity'), /kept its identity/);
  assert.match(rebuildText('NewIdentity'), /new identity/);
  assert.equal(offersRejoin(status({ vault_lineage_replaced: true })), true);
  assert.equal(offersRejoin(status({ rejoin_outcome: 'Rejoined' })), false);
});

test('sync times: the hour today, the day before', () => {
  assert.equal(syncTimeText(new Date(2026, 11, 20, 9, 7).getTime(), NOW), '09:07');
  assert.equal(syncTimeText(new Date(2026, 11, 3, 9, 7).getTime(), NOW), '3 Dec 09:07');
  assert.equal(syncTimeText(null, NOW), null);
});
