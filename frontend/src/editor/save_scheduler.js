// When the open note is written: a pause in typing, leaving the editor, or switching notes. One save
// runs at a time; edits made while it runs are saved right after it. A save the core refuses stops
// the scheduler until the user decides (the text stays in the editor and in its recovery slot).
//
// The scheduler knows nothing of the page: `save(text)` writes and resolves, `now`/`setTimer`/
// `clearTimer` are injected so the logic runs the same in tests.

export const SaveState = Object.freeze({
  Clean: 'clean',
  Dirty: 'dirty',
  Saving: 'saving',
  Failed: 'failed',
});

export class SaveScheduler {
  constructor({
    save,
    delayMs = 800,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
    onState = () => {},
  }) {
    this.saveFn = save;
    this.delayMs = delayMs;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.onState = onState;
    this.timer = null;
    this.pendingText = null; // the newest text not yet handed to a save
    this.inFlight = null; // the promise of the running save
    this.state = SaveState.Clean;
    this.failure = null;
  }

  setState(state, failure = null) {
    this.state = state;
    this.failure = failure;
    this.onState(state, failure);
  }

  // The editor's text changed.
  changed(text) {
    this.pendingText = text;
    if (this.state === SaveState.Failed) return; // held until the user chooses
    if (this.state !== SaveState.Saving) this.setState(SaveState.Dirty);
    this.arm();
  }

  arm() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.flush();
    }, this.delayMs);
  }

  // Saves now whatever is pending (leaving the editor, switching notes). Resolves once everything
  // handed over so far is written, or rejects with the refusal.
  async flush() {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    if (this.state === SaveState.Failed) throw this.failure;
    while (this.inFlight) {
      await this.inFlight.catch(() => {});
      if (this.state === SaveState.Failed) throw this.failure;
    }
    if (this.pendingText === null) return;
    const text = this.pendingText;
    this.pendingText = null;
    this.setState(SaveState.Saving);
    this.inFlight = (async () => {
      try {
        await this.saveFn(text);
      } catch (err) {
        // The text that failed is pending again unless newer text came meanwhile.
        if (this.pendingText === null) this.pendingText = text;
        this.setState(SaveState.Failed, err);
        throw err;
      } finally {
        this.inFlight = null;
      }
      if (this.pendingText !== null) {
        this.setState(SaveState.Dirty);
        this.arm();
      } else {
        this.setState(SaveState.Clean);
      }
    })();
    return this.inFlight;
  }

  // The user settled a refused save (reloaded, or kept their text elsewhere): start clean.
  reset() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.pendingText = null;
    this.setState(SaveState.Clean);
  }

  // True while some typed text is not yet on disk.
  get unsaved() {
    return this.pendingText !== null || this.state === SaveState.Saving || this.state === SaveState.Failed;
  }
}
