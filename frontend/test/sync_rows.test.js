import assert from 'node:assert/strict';
import { test } from 'node:test';

import { attentionText, decisionGroups, markedPaths, noticeText, pathKey } from '../src/sync/decisions/decision_rows.js';
import { byteText, recoveryStem, rejoinText, remoteRow, usageText } from '../src/sync/recovery/remote_rows.js';

test('decisions are grouped by kind in the status\'s order, and both kinds are marked in the tree', () => {
  const status = {
    decisions: [{ path: 'b.md', kind: 'identity' }, { path: 'Plan.md', kind: 'lineage' }, { path: 'a.md', kind: 'identity' }],
    notices: [{ path: 'c.md', kind: 'kept-after-peer-delete' }], needs_attention: [], decisions_read_only: true,
  };
  const groups = decisionGroups(status);
  assert.deepEqual(groups.lineage, ['Plan.md']);
  assert.deepEqual(groups.identity, ['b.md', 'a.md']);
  assert.equal(groups.readOnly, true);
  assert.deepEqual(markedPaths(status).sort(), ['Plan.md', 'a.md', 'b.md']);
  assert.deepEqual(markedPaths(null), []);
  assert.deepEqual(decisionGroups({}).notices, []);
});

test('notices and attention items say what happened to the note, unknown kinds by their word', () => {
  const cases = [
    [noticeText({ path: 'c.md', kind: 'kept-after-peer-delete' }), /^c\.md was deleted on another device; this device kept/],
    [noticeText({ path: 'd.png', kind: 'asset-restored-after-peer-edit' }), /attachment was restored/],
    [noticeText({ path: 'e.md', kind: 'later-kind' }), /^e\.md \(later-kind\)\.$/],
    [attentionText({ path: 'f.md', cause: 'republishing' }), /sent to the relay again/],
    [attentionText({ path: 'g.md', cause: 'unattributed' }), /could not tell/],
  ];
  for (const [got, want] of cases) assert.match(got, want);
});

test('element ids made from paths stay distinct and plain', () => {
  const keys = ['a b.md', 'a_b.md', 'a/b.md', 'Plan.md'].map(pathKey);
  assert.equal(new Set(keys).size, keys.length);
  for (const key of keys) assert.match(key, /^[A-Za-z0-9_-]+$/);
});

test('the relay\'s vaults: label or opaque id, size, a closed copy here, a refusal', () => {
  const id = '0123456789abcdef0123456789abcdef';
  const cases = [
    [{ vault: id, label: 'Notes', bytes: 2500, state: { kind: 'OnRelay' }, recover_refused: null },
      { title: 'Notes', labelled: true, size: '2.5 KB', closedHere: null, refused: null }],
    [{ vault: id, label: null, bytes: 1, state: { kind: 'OnRelay' }, recover_refused: { kind: 'Sync', message: 'no keys' } },
      { title: id, labelled: false, size: '1 byte', closedHere: null, refused: 'no keys' }],
    [{ vault: id, label: 'Old', bytes: 0, state: { kind: 'ClosedHere', last_folder: { path: '/x/Old', display_path: '~/Old' } }, recover_refused: null },
      { title: 'Old', labelled: true, size: '0 bytes', closedHere: '~/Old', refused: null }],
  ];
  for (const [entry, want] of cases) {
    const { vault, ...rest } = remoteRow(entry);
    assert.equal(vault, id);
    assert.deepEqual(rest, want);
  }
  assert.equal(recoveryStem(remoteRow(cases[0][0])), 'Notes');
  assert.equal(recoveryStem(remoteRow(cases[1][0])), 'Vault 01234567');
  assert.equal(recoveryStem({ labelled: true, title: 'a/b:c', vault: id }), 'a b c');
});

test('usage against the allowance, sizes, and the rejoin outcomes in words', () => {
  assert.equal(usageText({ used_bytes: 1500000, allowance_bytes: 100000000, near_limit: false }), '1.5 MB of 100 MB used');
  assert.match(usageText({ used_bytes: 95, allowance_bytes: 100, near_limit: true }), /close to the limit$/);
  assert.equal(usageText(null), '');
  assert.equal(byteText(999), '999 bytes');
  assert.equal(byteText(12_300_000_000), '12 GB');
  assert.match(rejoinText('Rejoined'), /follows the new copy/);
  assert.match(rejoinText('Waiting'), /^Waiting/);
  assert.match(rejoinText('NeedsAction'), /needs action/);
});

test('an attachment\'s line: its size, its state and why it stays here', async () => {
  const { assetLine } = await import('../src/sync/status/asset_rows.js');
  const cases = [
    [{ path: 'a.png', size_bytes: 2048, state: 'loaded', cause: null }, 'a.png · 2.0 KB · synced'],
    [{ path: 'b.mov', size_bytes: 30_000_000, state: 'local-only', cause: 'too-large' }, 'b.mov · 30 MB · kept on this device only — too large to sync'],
    [{ path: 'c.pdf', size_bytes: 0, state: 'removed', cause: null }, 'c.pdf · 0 bytes · removed from this device'],
    [{ path: 'd.bin', size_bytes: 5, state: 'new-state', cause: 'new-cause' }, 'd.bin · 5 bytes · new-state — new-cause'],
  ];
  for (const [asset, want] of cases) assert.equal(assetLine(asset), want);
});
