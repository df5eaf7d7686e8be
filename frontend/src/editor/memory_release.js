// Leaving a long note leaves the web process holding what its text, syntax tree and drawing took:
// the engine frees it, but the C library keeps the freed pages in its heaps. The program's web
// process module puts a function on the page that collects and hands them back; it is asked for a
// while after a long note was left (once soon, once more after the engine's own collection has had
// time), when typing pauses, and never while a long note is shown. Short notes never ask: what
// they leave is small, and opening them stays as cheap as it is.
export const LARGE_NOTE_CHARS = 1 << 20;
export const RELEASE_AFTER_MS = [3000, 25000];

export class MemoryRelease {
  constructor({
    release = () => globalThis.__TOVEL_RELEASE_MEMORY__?.(),
    // Wrapped: the window's timers refuse to be called as another object's methods.
    setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id),
    whenIdle = (fn) => globalThis.requestIdleCallback(fn),
  } = {}) {
    Object.assign(this, { release, setTimer, clearTimer, whenIdle });
    this.timers = [];
    this.round = 0; // a release asked for in an earlier round is not run
  }

  // The editor left a note of `length` characters (another note shows, or none).
  left(length) {
    if (length < LARGE_NOTE_CHARS) return;
    this.cancel();
    const round = this.round;
    this.timers = RELEASE_AFTER_MS.map((ms) => this.setTimer(() => this.whenIdle(() => {
      if (round === this.round) this.release();
    }), ms));
  }

  // The editor shows a note of `length` characters.
  shown(length) {
    if (length >= LARGE_NOTE_CHARS) this.cancel();
  }

  cancel() {
    for (const t of this.timers) this.clearTimer(t);
    this.timers = [];
    this.round++;
  }
}
