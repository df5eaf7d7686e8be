import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installIdleCallbacks, QUIET_MS } from '../src/editor/idle_callbacks.js';

test('idle callbacks are given where the engine has none, with a deadline a frame away, and can be cancelled', () => {
  let clock = 1000;
  const timers = new Map();
  let nextId = 1;
  const setTimer = (fn) => { timers.set(nextId, fn); return nextId++; };
  const clearTimer = (id) => timers.delete(id);
  const target = {};
  assert.equal(installIdleCallbacks(target, { now: () => clock, setTimer, clearTimer }), true);

  const deadlines = [];
  target.requestIdleCallback((deadline) => deadlines.push([deadline.didTimeout, deadline.timeRemaining()]));
  const cancelled = target.requestIdleCallback(() => assert.fail('a cancelled callback ran'));
  target.cancelIdleCallback(cancelled);
  assert.equal(timers.size, 1);
  for (const fn of timers.values()) fn();
  assert.deepEqual(deadlines, [[false, 16]]);

  // Time spent inside the callback is taken off what remains, never below nothing.
  target.requestIdleCallback((deadline) => {
    clock += 10;
    deadlines.push(deadline.timeRemaining());
    clock += 20;
    deadlines.push(deadline.timeRemaining());
  });
  [...timers.values()].at(-1)();
  assert.deepEqual(deadlines.slice(1), [6, 0]);
});

test('idle callbacks wait for a pause in typing, and can be cancelled while they wait', () => {
  let clock = 5000;
  let typedAt = 4990; // a key 10 ms ago
  const timers = [];
  const setTimer = (fn, ms = 0) => { timers.push({ fn, at: clock + ms, live: true }); return timers.length - 1; };
  const clearTimer = (id) => { timers[id].live = false; };
  // Runs the timers due by `until`, in order, the clock moving to each.
  const runUntil = (until) => {
    for (;;) {
      const due = timers.filter((t) => t.live && t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      due.live = false;
      clock = due.at;
      due.fn();
    }
    clock = until;
  };
  const target = {};
  installIdleCallbacks(target, { now: () => clock, setTimer, clearTimer, lastInput: () => typedAt });
  const ran = [];
  target.requestIdleCallback(() => ran.push(clock));
  const cancelled = target.requestIdleCallback(() => assert.fail('a cancelled callback ran'));

  // Keys keep coming every 50 ms: nothing runs.
  for (let key = 0; key < 6; key++) {
    runUntil(clock + 50);
    typedAt = clock;
  }
  assert.deepEqual(ran, []);
  target.cancelIdleCallback(cancelled);
  // The typing stops: the callback runs once the pause is long enough, not before.
  const lastKey = typedAt;
  runUntil(lastKey + QUIET_MS - 1);
  assert.deepEqual(ran, []);
  runUntil(lastKey + QUIET_MS + 1);
  assert.deepEqual(ran, [lastKey + QUIET_MS]);
  runUntil(clock + 1000);
  assert.equal(ran.length, 1);
});

test('an engine with idle callbacks of its own keeps them', () => {
  const own = () => 7;
  const target = { requestIdleCallback: own };
  assert.equal(installIdleCallbacks(target), false);
  assert.equal(target.requestIdleCallback, own);
  assert.equal(target.cancelIdleCallback, undefined);
});
