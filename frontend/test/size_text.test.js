import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cleanupText, sizeText, summaryLines } from '../src/storage/size_text.js';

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

test('the storage summary in lines, with a warning when a folder could not be read', () => {
  const summary = { notes_count: 1, notes_bytes: 10, attachments_count: 2, attachments_bytes: 2048, app_data_bytes: 0,
    history_bytes: 1536, total_bytes: 3594, partial: false };
  assert.deepEqual(summaryLines(summary), [
    ['Notes', '1 note, 10 bytes'], ['Attachments', '2 files, 2 KB'], ['Search index and other data', '0 bytes'],
    ['Page history', '1.5 KB'], ['In all', '3.5 KB']]);
  const partial = summaryLines({ ...summary, partial: true });
  assert.equal(partial.length, 6);
  assert.match(partial[5][1], /could not be read/);
});
