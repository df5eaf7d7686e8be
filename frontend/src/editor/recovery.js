// The editor's unsaved text kept safe by the core: the answer of a snapshot commit turned into what
// the save scheduler expects, and the recovery slot written while the user types.
//
// Nothing here touches the page; the slot writer takes its timers and its write as arguments so the
// same logic runs in tests.
import { saveFailureReason } from './save_failure.js';

// The note's new content hash for a committed snapshot; a refusal shaped like the core's command
// errors otherwise (a stale note is the core's StaleWrite refusal, so the usual choices follow).
export function committedHash(reply, relPath) {
  if (reply && reply.kind === 'committed') return reply.hash;
  if (reply && reply.kind === 'stale') {
    throw {
      kind: 'StaleWrite',
      message: `file changed on disk since it was opened: ${relPath}`,
      durability: reply.durability,
      disk_hash: reply.disk_hash,
    };
  }
  // The message is the reason alone: the window names the note in front of it.
  const spec = reply && reply.message_spec ? reply.message_spec : { kind: 'Io' };
  throw {
    kind: spec.kind,
    message: saveFailureReason({ spec }),
    durability: reply ? reply.durability : 'none',
    spec,
  };
}

// Writes the typed text into the note's recovery slot at most once per interval while typing goes
// on, and always the newest text. A failed write is reported and the next change tries again.
// `intervalMs` may be a function of the text: a long note's slot costs the window a moment per
// write, so it is written less often.
export class SlotWriter {
  constructor({
    write,
    intervalMs = 1000,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
    onError = () => {},
  }) {
    this.writeFn = write;
    this.intervalMs = intervalMs;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.onError = onError;
    this.timer = null;
    this.pending = null; // {text, baseline} not yet written
  }

  changed(text, baseline) {
    this.pending = { text, baseline };
    if (this.timer !== null) return;
    const wait = typeof this.intervalMs === 'function' ? this.intervalMs(text) : this.intervalMs;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.writePending();
    }, wait);
  }

  async writePending() {
    const pending = this.pending;
    this.pending = null;
    if (pending === null) return;
    try {
      await this.writeFn(pending.text, pending.baseline);
    } catch (err) {
      this.onError(err);
    }
  }

  // The newest text goes to the slot at once: the window lost focus or is closing, when a program
  // killed a moment later would otherwise lose what was typed since the last write.
  now() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    return this.writePending();
  }

  // The note was saved, closed or switched: nothing more to keep for it.
  cancel() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.pending = null;
  }
}

// The slot's interval for a note of `length` characters: a second up to half a million, then a
// second more for each further half million, at most ten.
export function slotInterval(length) {
  return Math.min(10000, 1000 * Math.max(1, Math.ceil(length / 500000)));
}
