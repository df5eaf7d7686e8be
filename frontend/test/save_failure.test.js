import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readOnlyBanner, saveFailureReason } from '../src/editor/save_failure.js';

test('a refused save is named by the error number the core reports', () => {
  const io = (detail) => ({ kind: 'Io', spec: { kind: 'Io', detail } });
  const cases = [
    [io('Operation not permitted (os error 1)'), 'permission denied'],
    [io('Permission denied (os error 13)'), 'permission denied'],
    [io('Read-only file system (os error 30)'), 'read-only filesystem'],
    [io('No space left on device (os error 28)'), 'disk full'],
    [io('Disk quota exceeded (os error 122)'), 'disk full'],
    [io('No such file or directory (os error 2)'), 'the file is gone'],
    [{ kind: 'NotFound', spec: { kind: 'NotFound' } }, 'the file is gone'],
    // Another number keeps the core's own text, without the number.
    [io('Input/output error (os error 5)'), 'Input/output error'],
    // The number must close the text: one quoted inside a path does not decide.
    [io('bad name "(os error 28)x" (os error 13)'), 'permission denied'],
    [{ kind: 'Io', spec: { kind: 'Io' } }, 'the core refused the write'],
  ];
  for (const [err, want] of cases) assert.equal(saveFailureReason(err), want, JSON.stringify(err));
});

test('a note opens read-only when the core says it is not writable or not UTF-8', () => {
  const cases = [
    [{ writable: true, decodable: true }, null],
    [{}, null],
    [{ writable: false, decodable: true }, 'a.md cannot be written, so it opens read-only.'],
    [{ writable: true, decodable: false }, /not UTF-8.*shown.*not edited/],
    [{ writable: false, decodable: false }, /not UTF-8/],
  ];
  for (const [reply, want] of cases) {
    const got = readOnlyBanner(reply, 'a.md');
    if (want instanceof RegExp) assert.match(got, want);
    else assert.equal(got, want);
  }
});
