import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installIdleCallbacks } from '../src/editor/idle_callbacks.js';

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

test('an engine with idle callbacks of its own keeps them', () => {
  const own = () => 7;
  const target = { requestIdleCallback: own };
  assert.equal(installIdleCallbacks(target), false);
  assert.equal(target.requestIdleCallback, own);
  assert.equal(target.cancelIdleCallback, undefined);
});
