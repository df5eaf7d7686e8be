// The web engine of the window offers no idle callbacks. Without them the editor's parser does its
// background work (the text beyond the viewport) in slices of 100 ms, each one a frame stalled while
// the user types; with them it works in its shortest slices, a few tens of milliseconds. Idle
// callbacks are given here as a task soon after, with a deadline a frame away.
const FRAME_MS = 16;

// Puts requestIdleCallback and cancelIdleCallback on `target` when it has none (true if it did).
export function installIdleCallbacks(target, { now = () => performance.now(), setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  if (typeof target.requestIdleCallback === 'function') return false;
  target.requestIdleCallback = (callback) => setTimer(() => {
    const end = now() + FRAME_MS;
    callback({ didTimeout: false, timeRemaining: () => Math.max(0, end - now()) });
  }, 0);
  target.cancelIdleCallback = (id) => clearTimer(id);
  return true;
}

// Before any editor package is loaded: the parser looks for idle callbacks once, as it loads.
installIdleCallbacks(globalThis);
