// The web engine of the window offers no idle callbacks. Without them the editor's parser does its
// background work (the text beyond the viewport) in slices of 100 ms, each one a frame stalled while
// the user types; with them it works in its shortest slices, a few tens of milliseconds. Idle
// callbacks are given here as a task soon after, with a deadline a frame away, and held back while
// the person is typing: a slice run between two keys pushed the next key's frame out (the text in
// view is parsed with each key all the same; only the text beyond it waits for a pause).
const FRAME_MS = 16;
// No key or input for this long: a pause in typing.
export const QUIET_MS = 150;

// Puts requestIdleCallback and cancelIdleCallback on `target` when it has none (true if it did).
// `lastInput()` is when the last key or input came (by the clock of `now`).
export function installIdleCallbacks(target, {
  now = () => performance.now(), setTimer = setTimeout, clearTimer = clearTimeout, lastInput = () => -Infinity,
} = {}) {
  if (typeof target.requestIdleCallback === 'function') return false;
  let serial = 0;
  const waiting = new Map(); // callback id → its timer (a new one each time it waits for a pause)
  target.requestIdleCallback = (callback) => {
    const id = ++serial;
    const attempt = () => {
      const quiet = now() - lastInput();
      if (quiet < QUIET_MS) {
        waiting.set(id, setTimer(attempt, QUIET_MS - quiet));
        return;
      }
      waiting.delete(id);
      const end = now() + FRAME_MS;
      callback({ didTimeout: false, timeRemaining: () => Math.max(0, end - now()) });
    };
    waiting.set(id, setTimer(attempt, 0));
    return id;
  };
  target.cancelIdleCallback = (id) => {
    if (!waiting.has(id)) return;
    clearTimer(waiting.get(id));
    waiting.delete(id);
  };
  return true;
}

// Before any editor package is loaded: the parser looks for idle callbacks once, as it loads.
let lastInput = -Infinity;
if (typeof globalThis.addEventListener === 'function') {
  const typed = () => { lastInput = performance.now(); };
  for (const name of ['keydown', 'beforeinput', 'input']) globalThis.addEventListener(name, typed, { capture: true, passive: true });
}
installIdleCallbacks(globalThis, { lastInput: () => lastInput });
