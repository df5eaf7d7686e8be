import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cleanupText, sizeText } from '../src/storage/size_text.js';

test('sizes in binary units', () => {
  const cases = [[0, '0 bytes'], [1, '1 byte'], [1023, '1023 bytes'], [1024, '1 KB'], [1536, '1.5 KB'],
    [10 * 1024 + 600, '11 KB'], [5 * 2 ** 20, '5 MB'], [3 * 2 ** 30, '3 GB'], [2 ** 50, '1024 TB']];
  for (const [bytes, want] of cases) assert.equal(sizeText(bytes), want, String(bytes));
});

test('a clean-up result in one sentence', () => {
  assert.equal(cleanupText({ deleted: 1, nowUsed: 0, failed: 0 }), 'Moved 1 file to the trash.');
  assert.equal(cleanupText({ deleted: 0, nowUsed: 2, failed: 1 }),
    'Moved 0 files to the trash. 2 files kept: a note uses them now. 1 file could not be deleted.');
});
