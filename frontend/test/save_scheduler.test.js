import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SaveScheduler, SaveState } from '../src/editor/save_scheduler.js';

// A hand-driven clock: timers fire only when the test says so.
function manualTimers() {
  let next = 1;
  const timers = new Map();
  return {
    setTimer(fn) { const id = next++; timers.set(id, fn); return id; },
    clearTimer(id) { timers.delete(id); },
    fire() { const all = [...timers.values()]; timers.clear(); all.forEach((fn) => fn()); },
    get count() { return timers.size; },
  };
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

test('typing saves once after the pause, with the newest text', async () => {
  const timers = manualTimers();
  const saved = [];
  const s = new SaveScheduler({ save: async (t) => { saved.push(t); }, ...timers });
  s.changed('a');
  s.changed('ab');
  s.changed('abc');
  assert.equal(timers.count, 1, 'one pending timer, re-armed by each keystroke');
  assert.equal(s.state, SaveState.Dirty);
  timers.fire();
  await s.inFlight;
  assert.deepEqual(saved, ['abc']);
  assert.equal(s.state, SaveState.Clean);
  assert.equal(s.unsaved, false);
});

test('edits made while a save runs are saved right after it, never two at once', async () => {
  const timers = manualTimers();
  const calls = [];
  let running = 0;
  let maxRunning = 0;
  const gates = [deferred(), deferred()];
  const s = new SaveScheduler({
    save: async (t) => {
      running++; maxRunning = Math.max(maxRunning, running);
      calls.push(t);
      await gates[calls.length - 1].promise;
      running--;
    },
    ...timers,
  });
  s.changed('one');
  const first = s.flush();
  s.changed('two');
  const second = s.flush(); // waits for the first, then writes "two"
  gates[0].resolve();
  await first;
  await new Promise((r) => setImmediate(r));
  gates[1].resolve();
  await second;
  assert.deepEqual(calls, ['one', 'two']);
  assert.equal(maxRunning, 1);
  assert.equal(s.state, SaveState.Clean);
});

test('a refused save holds the text and stops saving until reset', async () => {
  const timers = manualTimers();
  const refusal = { kind: 'StaleWrite', message: 'file changed on disk since it was opened: a.md' };
  let attempts = 0;
  const states = [];
  const s = new SaveScheduler({
    save: async () => { attempts++; throw refusal; },
    onState: (st) => states.push(st),
    ...timers,
  });
  s.changed('mine');
  await assert.rejects(s.flush(), (e) => e === refusal);
  assert.equal(s.state, SaveState.Failed);
  assert.equal(s.pendingText, 'mine', 'nothing typed is dropped');
  s.changed('mine, more');
  assert.equal(timers.count, 0, 'no automatic retry over a refusal');
  await assert.rejects(s.flush(), (e) => e === refusal);
  assert.equal(attempts, 1);
  assert.equal(s.unsaved, true);
  s.reset();
  assert.equal(s.state, SaveState.Clean);
  assert.deepEqual(states.slice(0, 3), ['dirty', 'saving', 'failed']);
});

test('flush with nothing pending writes nothing', async () => {
  let attempts = 0;
  const s = new SaveScheduler({ save: async () => { attempts++; }, ...manualTimers() });
  await s.flush();
  assert.equal(attempts, 0);
});
