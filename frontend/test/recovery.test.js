import assert from 'node:assert/strict';
import { test } from 'node:test';

import { committedHash, slotInterval, SlotWriter } from '../src/editor/recovery.js';

test('a committed snapshot answers the new hash; stale and failed ones are refusals', () => {
  assert.equal(committedHash({ kind: 'committed', hash: '0123456789abcdef' }, 'a.md'), '0123456789abcdef');
  assert.throws(() => committedHash({ kind: 'stale', durability: 'slot', disk_hash: 'missing' }, 'notes/a.md'), {
    kind: 'StaleWrite',
    message: 'file changed on disk since it was opened: notes/a.md',
    durability: 'slot',
    disk_hash: 'missing',
  });
  assert.throws(
    () => committedHash({ kind: 'failed', durability: 'none', message_spec: { kind: 'Io', failure: true } }, 'a.md'),
    { kind: 'Io', durability: 'none', message: 'the core refused the write' },
  );
  const denied = { kind: 'Io', detail: 'Operation not permitted (os error 1)', failure: true };
  assert.throws(() => committedHash({ kind: 'failed', durability: 'slot', message_spec: denied }, 'a.md'),
    { kind: 'Io', durability: 'slot', message: 'permission denied', spec: denied });
});

function fakeTimers() {
  const timers = new Map();
  let next = 1;
  return {
    setTimer: (fn, ms) => { timers.set(next, { fn, ms }); return next++; },
    clearTimer: (id) => timers.delete(id),
    fire() {
      const due = [...timers.values()];
      timers.clear();
      return Promise.all(due.map((t) => t.fn()));
    },
    get count() { return timers.size; },
  };
}

test('typing writes the newest text once per interval, and a cancel drops what is pending', async () => {
  const timers = fakeTimers();
  const written = [];
  const writer = new SlotWriter({ write: async (text, base) => written.push([text, base]), ...timers });
  writer.changed('a', 'h1');
  writer.changed('ab', 'h1');
  writer.changed('abc', 'h1');
  assert.equal(timers.count, 1);
  await timers.fire();
  assert.deepEqual(written, [['abc', 'h1']]);

  writer.changed('abcd', 'h2');
  writer.cancel();
  assert.equal(timers.count, 0);
  await timers.fire();
  assert.deepEqual(written, [['abc', 'h1']]);
});

test('a failed slot write is reported and the next change writes again', async () => {
  const timers = fakeTimers();
  const errors = [];
  let fail = true;
  const written = [];
  const writer = new SlotWriter({
    write: async (text) => { if (fail) throw { kind: 'Io' }; written.push(text); },
    onError: (err) => errors.push(err.kind),
    ...timers,
  });
  writer.changed('x', 'h');
  await timers.fire();
  assert.deepEqual(errors, ['Io']);
  fail = false;
  writer.changed('xy', 'h');
  await timers.fire();
  assert.deepEqual(written, ['xy']);
});

test('a longer note\'s slot is written less often, the wait taken from the text as it changes', () => {
  const timers = fakeTimers();
  const waits = [];
  const writer = new SlotWriter({
    write: async () => {},
    intervalMs: (text) => slotInterval(text.length),
    setTimer: (fn, ms) => { waits.push(ms); return timers.setTimer(fn, ms); },
    clearTimer: timers.clearTimer,
  });
  writer.changed('x'.repeat(1200000), 'h');
  assert.deepEqual(waits, [3000]);
  const cases = [[0, 1000], [500000, 1000], [500001, 2000], [5 * 1024 * 1024, 10000], [50 * 1024 * 1024, 10000]];
  for (const [length, wait] of cases) assert.equal(slotInterval(length), wait, `${length}`);
});

test('losing focus writes the pending text at once, and nothing when none is pending', async () => {
  const timers = fakeTimers();
  const written = [];
  const writer = new SlotWriter({ write: async (text, base) => written.push([text, base]), ...timers });
  await writer.now();
  assert.deepEqual(written, []);
  writer.changed('typed', 'h1');
  writer.changed('typed more', 'h1');
  await writer.now();
  assert.deepEqual(written, [['typed more', 'h1']]);
  // The interval's timer went with it: it writes nothing twice, and the next change starts a new one.
  assert.equal(timers.count, 0);
  writer.changed('typed more still', 'h1');
  assert.equal(timers.count, 1);
  await timers.fire();
  assert.deepEqual(written, [['typed more', 'h1'], ['typed more still', 'h1']]);
});
