import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LARGE_NOTE_CHARS, MemoryRelease, RELEASE_AFTER_MS } from '../src/editor/memory_release.js';

// A clock of timers and idle callbacks run by hand; `released` holds the times a release ran.
function harness() {
  let clock = 0;
  const timers = new Map();
  const idle = [];
  let nextId = 1;
  const released = [];
  const memory = new MemoryRelease({
    release: () => released.push(clock),
    setTimer: (fn, ms) => { timers.set(nextId, { fn, at: clock + ms }); return nextId++; },
    clearTimer: (id) => timers.delete(id),
    whenIdle: (fn) => idle.push(fn),
  });
  // Moves the clock to `until`, running the timers due on the way; the idle callbacks wait unless `pause`.
  const advance = (until, pause = true) => {
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      clock = due[1].at;
      due[1].fn();
      if (pause) idle.splice(0).forEach((fn) => fn());
    }
    clock = until;
  };
  const pause = () => idle.splice(0).forEach((fn) => fn());
  return { memory, released, advance, pause };
}

const [SOON, LATER] = RELEASE_AFTER_MS;

test('leaving a long note asks for a release soon and once more later; a short one never does', () => {
  const cases = [
    { length: LARGE_NOTE_CHARS, released: [SOON, LATER] },
    { length: 5 * 1024 * 1024, released: [SOON, LATER] },
    { length: LARGE_NOTE_CHARS - 1, released: [] },
    { length: 0, released: [] },
  ];
  for (const c of cases) {
    const { memory, released, advance } = harness();
    memory.shown(c.length);
    memory.left(c.length);
    memory.shown(16);
    advance(LATER * 3);
    assert.deepEqual(released, c.released, `a note of ${c.length} characters`);
  }
});

test('no release runs while a long note is shown, nor one asked for before it', () => {
  const { memory, released, advance, pause } = harness();
  memory.left(LARGE_NOTE_CHARS);
  advance(SOON, false); // the first release waits for a pause in typing…
  memory.shown(LARGE_NOTE_CHARS); // …and another long note opens meanwhile
  pause();
  advance(LATER * 3);
  assert.deepEqual(released, []);

  // Leaving that one starts again from its own closing, once a round.
  memory.left(LARGE_NOTE_CHARS);
  const left = LATER * 3;
  memory.left(LARGE_NOTE_CHARS);
  advance(LATER * 7);
  assert.deepEqual(released, [left + SOON, left + LATER]);
});

test('a release waits for a pause in typing', () => {
  const { memory, released, advance, pause } = harness();
  memory.left(LARGE_NOTE_CHARS);
  advance(SOON + 1, false);
  assert.deepEqual(released, []);
  pause();
  assert.deepEqual(released, [SOON + 1]);
});

test('without the web process module the page goes on as before', () => {
  const memory = new MemoryRelease({ setTimer: (fn) => { fn(); return 0; }, whenIdle: (fn) => fn() });
  assert.equal(globalThis.__TOVEL_RELEASE_MEMORY__, undefined);
  assert.doesNotThrow(() => memory.left(LARGE_NOTE_CHARS));
});
