import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  accountStage, kitWarning, newPasswordProblem, refusalText, resetOutcomeText, startOverText, statusLines,
} from '../src/sync/account/account_text.js';

const status = (over = {}) => ({
  session: 'signed-in', reachability: 'online', key_refused: null, suspended: null, relay_address_invalid_spec: null,
  storage_full: false, recovery_kit: { state: 'ready', roots_behind: 0, needs_unlock: false, reset_path: 'kit' }, ...over,
});

test('the pane each account state calls for', () => {
  const cases = [
    [{ session: 'no-account' }, 'none'],
    [{ session: 'signed-out' }, 'none'],
    [{ session: 'session-expired' }, 'none'],
    [{}, 'signed-in'],
    [{ recovery_kit: { state: 'ready', needs_unlock: true } }, 'locked'],
    // The keys are only asked for once the device is signed in.
    [{ session: 'signed-out', recovery_kit: { state: 'none', needs_unlock: true } }, 'none'],
  ];
  for (const [over, want] of cases) assert.equal(accountStage(status(over)), want, JSON.stringify(over));
  assert.equal(accountStage(null), 'none');
});

test('status lines say what stands in the way, and nothing when all is well', () => {
  assert.deepEqual(statusLines(status()), ['The relay answers.']);
  assert.deepEqual(statusLines(status({ session: 'no-account', reachability: 'unconfigured' })), []);
  const cases = [
    [{ session: 'session-expired' }, /expired/],
    [{ reachability: 'offline' }, /offline/],
    [{ session: 'signed-out', key_refused: { password: 'master-password' } }, /no longer accepts/],
    [{ session: 'signed-out', key_refused: 'password-before-change' }, /changed on another device/],
    [{ relay_address_invalid_spec: { kind: 'sync_off', reason: 'no such host' } }, /Sync is off: no such host/],
    [{ suspended: { sentence_spec: { kind: 'suspended_with_reason', reason: 'unpaid' } } }, /suspended this account: unpaid/],
    [{ suspended: { sentence_spec: { kind: 'suspended' } } }, /suspended this account\.$/],
  ];
  for (const [over, want] of cases) assert.ok(statusLines(status(over)).some((l) => want.test(l)), JSON.stringify(over));
});

test('the kit warning carries the core\'s count', () => {
  assert.equal(kitWarning({ state: 'ready', roots_behind: 0 }), null);
  assert.equal(kitWarning({ state: 'pending' }), null);
  assert.match(kitWarning({ state: 'rotation-incomplete', roots_behind: 1 }), /but 1 vault is not yet covered/);
  assert.match(kitWarning({ state: 'rotation-incomplete', roots_behind: 3 }), /but 3 vaults are not yet covered/);
  assert.match(kitWarning({ state: 'none' }), /no recovery kit/);
});

test('getting the vaults back, counted', () => {
  const cases = [
    [{ reopened: 1, unopenable: 0 }, '1 vault reopened.'],
    [{ reopened: 0, unopenable: 0 }, '0 vaults reopened.'],
    [{ reopened: 2, unopenable: 1 }, '2 vaults reopened; 1 vault could not be opened with this kit.'],
    [{ reopened: 0, unopenable: 3 }, '0 vaults reopened; 3 vaults could not be opened with this kit.'],
  ];
  for (const [outcome, want] of cases) assert.equal(resetOutcomeText(outcome), want);
});

test('start over tells when the saved key stayed in the keyring', () => {
  assert.match(startOverText('SavedKeyKept'), /stays there/);
  assert.doesNotMatch(startOverText('Complete'), /keyring/);
});

test('a new password is checked against its repeat in the page', () => {
  assert.equal(newPasswordProblem('', ''), 'Type the new password.');
  assert.equal(newPasswordProblem('a', 'b'), 'The two passwords are not the same.');
  assert.equal(newPasswordProblem('same', 'same'), null);
});

test('a refusal is the core\'s sentence, with its trace id when it has one', () => {
  assert.equal(refusalText({ message: 'sync error: no', trace_id: null }), 'sync error: no');
  assert.equal(refusalText({ message: 'sync error: no', trace_id: 'ab12' }), 'sync error: no (trace ab12)');
  assert.equal(refusalText(new Error('the core could not be reached: x')), 'the core could not be reached: x');
  assert.equal(refusalText('plain'), 'plain');
});
