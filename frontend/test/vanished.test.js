import assert from 'node:assert/strict';
import { test } from 'node:test';

import { goneText, goneVault, locateProblem, locateRequest } from '../src/vaults/vanished.js';

const notes = { id: 'v1', name: 'Notes', path: '/home/me/Notes', display_path: '~/Notes', exists: false };

test('the open vault is gone only when it is listed and its folder is not there', () => {
  const cases = [
    [[notes], 'v1', notes],
    [[{ ...notes, exists: true }], 'v1', null],
    [[notes], 'v2', null],
    [[], 'v1', null],
    [undefined, 'v1', null],
  ];
  for (const [vaults, id, want] of cases) assert.equal(goneVault(vaults, id), want, `${id} in ${JSON.stringify(vaults)}`);
  assert.match(goneText(notes), /^The folder of Notes is gone: ~\/Notes was moved or deleted\./);
});

test('locating the folder confirms it at its old place and adopts it at a new one', () => {
  const cases = [
    ['/home/me/Notes', { command: 'reconfirm_vault', args: { id: 'v1' } }],
    ['  /home/me/Notes/ ', { command: 'reconfirm_vault', args: { id: 'v1' } }],
    ['/home/me/Moved', { command: 'open_vault', args: { path: '/home/me/Moved', adopt: true } }],
    ['/home/me/Moved//', { command: 'open_vault', args: { path: '/home/me/Moved', adopt: true } }],
    ['   ', { error: 'Type the folder where the vault is now.' }],
  ];
  for (const [typed, want] of cases) assert.deepEqual(locateRequest(notes, typed), want, typed);
});

test('a folder that cannot be taken is named in the window\'s words, never the platform\'s', () => {
  const cases = [
    [{ kind: 'Io', message: 'io error: No such file or directory (os error 2)' }, 'There is no folder at /x.'],
    [{ kind: 'NotFound', message: 'not found: /x' }, 'There is no folder at /x.'],
    [{ kind: 'AdoptionUnavailable', message: 'vault error: …' }, '/x is not the folder of Notes.'],
    [{ kind: 'Vault', message: 'vault error: refused' }, '/x could not be opened: vault error: refused'],
  ];
  for (const [err, want] of cases) assert.equal(locateProblem(err, notes, ' /x '), want, err.kind);
});
