// Where a note can be cut into pieces that parse as Markdown on their own: before a line at the
// left margin that ends every block open above it (a heading, a bullet item, or after a blank line
// any line at the margin, since a blank line ends a paragraph and text at the margin ends a list or
// quote), unless a fenced code or HTML block is open. A long note is parsed piece by piece,
// so a key typed re-reads one piece instead of the whole note. These are only proposals: a block
// the parser finds still open where a piece ends (a fence inside a list item, say) makes the piece
// run on to the next proposal.

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const HTML_RAW = /^ {0,3}<(script|pre|style|textarea)(?:\s|>|$)/i;
const HTML_ENDS = [[/^ {0,3}<!--/, /-->/], [/^ {0,3}<\?/, /\?>/], [/^ {0,3}<![A-Za-z]/, />/], [/^ {0,3}<!\[CDATA\[/, /\]\]>/]];
const HTML_OTHER = /^ {0,3}<\/?[A-Za-z]/;
const HEADING = /^#{1,6}(?:[ \t]|$)/;
const BULLET = /^[-*+][ \t]+\S/;
const MARGIN = /^\S/;

// Reads lines from a piece's start, where nothing is open. `cut(line)` says whether a piece may
// start at the line; `take(line)` moves past it.
export class SectionScanner {
  constructor() {
    this.fence = null; // {char, length} of an open fenced code block
    this.htmlEnd = null; // what ends an open HTML block: a pattern, or 'blank'
    this.blankBefore = true;
  }

  cut(line) {
    if (this.fence || this.htmlEnd) return false;
    return HEADING.test(line) || BULLET.test(line) || (this.blankBefore && MARGIN.test(line));
  }

  take(line) {
    const blank = line.trim() === '';
    if (this.fence) {
      const close = new RegExp(`^ {0,3}${this.fence.char === '`' ? '`' : '~'}{${this.fence.length},}\\s*$`);
      if (close.test(line)) this.fence = null;
    } else if (this.htmlEnd) {
      if (this.htmlEnd === 'blank' ? blank : this.htmlEnd.test(line)) this.htmlEnd = null;
    } else {
      const fence = FENCE_OPEN.exec(line);
      if (fence && !(fence[1][0] === '`' && fence[2].includes('`'))) {
        this.fence = { char: fence[1][0], length: fence[1].length };
      } else {
        const raw = HTML_RAW.exec(line);
        const ends = HTML_ENDS.find(([open]) => open.test(line));
        if (raw) this.htmlEnd = new RegExp(`</${raw[1]}>`, 'i');
        else if (ends) this.htmlEnd = ends[1];
        else if (HTML_OTHER.test(line)) this.htmlEnd = 'blank';
        // A block that ends on its own first line closes at once.
        if (this.htmlEnd && this.htmlEnd !== 'blank' && this.htmlEnd.test(line.replace(/^ {0,3}<(?:!--|\?|!\[CDATA\[|!|\w+)/, ''))) {
          this.htmlEnd = null;
        }
      }
    }
    this.blankBefore = blank;
  }
}

// The offset in `text` (read from a piece's start) of the first line at or after `min` where the
// next piece may start, or null when the text holds none. Unless `whole` (the text runs to the
// note's end), its last line may be cut short and is not looked at, so the answer depends on the
// note alone and not on how much of it was read.
export function nextCut(text, min, whole = true) {
  const scanner = new SectionScanner();
  let at = 0;
  while (at < text.length) {
    const eol = text.indexOf('\n', at);
    if (eol < 0 && !whole) break;
    const end = eol < 0 ? text.length : eol;
    const line = text.slice(at, end);
    if (at >= min && at > 0 && scanner.cut(line)) return at;
    scanner.take(line);
    if (eol < 0) break;
    at = eol + 1;
  }
  return null;
}
