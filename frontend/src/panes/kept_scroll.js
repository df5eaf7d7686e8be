// A tab's kept scroll, put back while the editor is still measuring the note's lines: the note may
// be too short for it at first, so the scroll is set again frame by frame until it holds. It is
// given up as soon as it can only fight someone: the scroll moved where this did not put it while
// the note kept its height (a scroll bar dragged, the caret scrolled into view), or the note has
// stopped growing short of it (a note shorter now than when the scroll was kept).

export const MOST_FRAMES = 60; // about a second
export const STILL_FRAMES = 8; // the note this many frames at one height, short of the scroll: it is as tall as it gets

export class KeptScroll {
  constructor(top) {
    this.top = top;
    this.frames = 0;
    this.left = null; // the scroll as the last set left it
    this.height = null; // the note's height at the last set
    this.still = 0;
  }

  // One frame: whether to go on, given the scroll now and the note's heights ({scrollTop,
  // scrollHeight, clientHeight}) and `set(top)`, which sets the scroll and answers it as it then is.
  step({ scrollTop, scrollHeight, clientHeight }, set) {
    if (this.left !== null && Math.abs(scrollTop - this.left) > 1 && scrollHeight === this.height) return false;
    this.still = scrollHeight === this.height ? this.still + 1 : 0;
    this.height = scrollHeight;
    this.left = set(this.top);
    const short = this.left < this.top - 1 && scrollHeight - clientHeight < this.top;
    return short && ++this.frames < MOST_FRAMES && this.still < STILL_FRAMES;
  }
}
