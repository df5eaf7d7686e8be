// The Markdown parser run piece by piece (pieces cut where `sections.js` says a note may be cut).
// The Markdown parser's own reuse after an edit still walks every top-level block of the note, so
// each key typed near the end of a long note cost a pass over all of it; here the pieces an edit
// left untouched are taken over as they were and only the piece holding the edit is parsed again.
// The tree has the same named nodes as the whole note parsed at once, under one Document.
import { NodeType, Parser, Tree, TreeFragment } from '@lezer/common';

import { nextCut, SectionScanner } from './sections.js';
import { timed } from './work_timing.js';

const MIN_PIECE = 2048; // by default a piece holds at least this much text: a key typed parses about this much again
const READ = 32768; // how much text a cut is looked for in at a time
const GROUP = 32; // pieces under one anonymous node, so the tree stays shallow and balanced
const KEPT = 128; // pieces remembered by their text: more than the parse ahead of the viewport needs
const PREFIX = 64; // how much of a piece's start picks the remembered pieces to compare

// Pieces remembered by their text, newest last. A piece's tree depends on its text alone, so text
// met again (a parse that stopped at the viewport and dropped the tree beyond it, text moved or
// pasted elsewhere) is taken over instead of parsed again.
class PieceMemory {
  constructor(limit = KEPT) {
    this.limit = limit;
    this.byPrefix = new Map(); // first PREFIX characters → [{text, tree}]
    this.count = 0;
  }

  remember(text, tree) {
    const key = text.slice(0, PREFIX);
    const list = this.byPrefix.get(key) || [];
    if (list.some((e) => e.text === text)) return;
    list.push({ text, tree });
    // Map order is insertion order: a prefix seen again moves to the newest end.
    this.byPrefix.delete(key);
    this.byPrefix.set(key, list.length > 8 ? list.slice(-8) : list);
    this.count += list.length > 8 ? 0 : 1;
    while (this.count > this.limit) {
      const [oldest, entries] = this.byPrefix.entries().next().value;
      this.byPrefix.delete(oldest);
      this.count -= entries.length;
    }
  }

  forget() {
    this.byPrefix.clear();
    this.count = 0;
  }

  // A remembered piece the input holds at `pos` and `ok(length)` accepts, as {text, tree}, or null.
  // Pieces of one prefix mostly differ near where they were typed in: their last characters are
  // compared before the whole text is read.
  find(input, pos, ok) {
    const list = this.byPrefix.get(input.read(pos, Math.min(input.length, pos + PREFIX)));
    if (!list) return null;
    for (let i = list.length - 1; i >= 0; i--) {
      const { text } = list[i];
      const end = pos + text.length;
      if (end > input.length) continue;
      const tail = Math.max(pos, end - PREFIX);
      if (input.read(tail, end) !== text.slice(tail - pos)) continue;
      if (input.read(pos, tail) === text.slice(0, tail - pos) && ok(text.length)) return list[i];
    }
    return null;
  }
}

// The pieces a tree was made of, end to end: each piece's start in the note, and what the piece is
// wherever it stands ({length, tree, open}, tree positions relative to the piece; `open` when the
// piece runs to the note's end inside a block text after it could continue). A piece taken over
// into the next tree is the same record at a start of its own, so a key typed in a long note makes
// no new record for each of its thousands of pieces, only a number.
export class PieceList {
  constructor() {
    this.starts = [];
    this.records = [];
    this.trees = [];
  }

  get length() {
    return this.starts.length;
  }

  push(from, record) {
    this.starts.push(from);
    this.records.push(record);
    this.trees.push(record.tree);
  }

  // Pieces [first, end) of `list`, each moved by `shift`. Copied by the engine's own array copies:
  // a key typed in a long note takes thousands of pieces over.
  append(list, first, end, shift) {
    const starts = list.starts.slice(first, end);
    if (shift !== 0) for (let i = 0; i < starts.length; i++) starts[i] += shift;
    const records = list.records.slice(first, end);
    const trees = list.trees.slice(first, end);
    if (this.length === 0) {
      this.starts = starts;
      this.records = records;
      this.trees = trees;
    } else {
      this.starts = this.starts.concat(starts);
      this.records = this.records.concat(records);
      this.trees = this.trees.concat(trees);
    }
  }

  end(i) {
    return this.starts[i] + this.records[i].length;
  }

  // Piece `i` as {from, length, tree, open}.
  at(i) {
    const r = this.records[i];
    return { from: this.starts[i], length: r.length, tree: r.tree, open: r.open };
  }

  slice(from = 0, to = this.length) {
    const out = [];
    for (let i = Math.max(0, from); i < Math.min(to, this.length); i++) out.push(this.at(i));
    return out;
  }

  // The index of the first piece that ends after `pos`: the count of pieces when none does.
  firstEndingAfter(pos) {
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.end(mid) > pos) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }
}

const NO_PIECES = new PieceList();
const piecesOf = new WeakMap();

// Anonymous nodes over the pieces, GROUP at a time, until GROUP or fewer are left.
function balanced(children, positions, length) {
  while (children.length > GROUP) {
    const nextChildren = [];
    const nextPositions = [];
    for (let i = 0; i < children.length; i += GROUP) {
      const start = positions[i];
      const end = i + GROUP < children.length ? positions[i + GROUP] : length;
      nextChildren.push(new Tree(NodeType.none, children.slice(i, i + GROUP),
        positions.slice(i, i + GROUP).map((p) => p - start), end - start));
      nextPositions.push(start);
    }
    children = nextChildren;
    positions = nextPositions;
  }
  return [children, positions];
}

// Blocks that run on until their own end, whatever follows.
const RUNS_ON = new Set(['HTMLBlock', 'CommentBlock', 'ProcessingInstructionBlock']);

// Whether a piece's tree ends inside a block that the text after it might still belong to: a
// fence without its closing mark, or an HTML block or comment reaching the piece's end. A block
// that did close on the last line is taken as open too, which only makes the piece longer.
function openAtEnd(tree, length) {
  for (let node = tree.topNode.lastChild; node; node = node.lastChild) {
    if (node.to < length - 1) return false;
    if (node.name === 'FencedCode' && node.getChildren('CodeMark').length < 2) return true;
    if (RUNS_ON.has(node.name)) return true;
  }
  return false;
}

// The pieces a tree was made of (a PieceList); none for a tree not made of pieces.
export function piecesOfTree(tree) {
  return piecesOf.get(tree) || NO_PIECES;
}

class SectionParse {
  constructor(parser, input, fragments) {
    this.parser = parser;
    this.input = input;
    this.pos = 0;
    this.stoppedAt = null;
    this.done = new PieceList();
    this.current = null; // {from, to, parse} of the piece being parsed
    this.fragments = fragments;
  }

  // The old pieces the edit left alone from `pos` of the new text on, as {pieces, first, last, offset}:
  // pieces first..last of one old tree lie end to end inside a fragment, the first starting at
  // `pos`; null when no old piece starts there. Found by halving, so a key typed in a long note does
  // not step through its thousands of pieces one at a time.
  reusableAt(pos) {
    for (const f of this.fragments) {
      const pieces = piecesOf.get(f.tree);
      if (!pieces || pos < f.from || pos >= f.to) continue;
      const first = pieces.firstEndingAfter(pos + f.offset);
      if (first >= pieces.length || pieces.starts[first] - f.offset !== pos) continue;
      const last = pieces.firstEndingAfter(f.to + f.offset) - 1;
      if (last >= first) return { pieces, first, last };
    }
    return null;
  }

  // Takes old pieces over as they were from `found` on (reusableAt's answer): every one that the next
  // also left alone (so the cut between them holds), then the last when a piece may start after it.
  // Answers whether any was taken.
  takeOver({ pieces, first, last }) {
    const shift = this.pos - pieces.starts[first];
    let end = first;
    while (end <= last) {
      const at = pieces.starts[end] + shift;
      if (this.stoppedAt !== null && at >= this.stoppedAt) break;
      const old = pieces.records[end];
      // A piece that ran to the old note's end inside an open block is parsed again: text added
      // after it may belong to that block.
      if (old.open || (end === last && !this.cutsAt(at + old.length, at))) break;
      end++;
    }
    if (end === first) return false;
    this.done.append(pieces, first, end, shift);
    this.pos = pieces.end(end - 1) + shift;
    return true;
  }

  get parsedPos() {
    return this.pos;
  }

  stopAt(pos) {
    this.stoppedAt = pos;
  }

  advance() {
    return timed('parse', () => this.step());
  }

  step() {
    if (this.current === null) {
      for (;;) {
        if (this.pos >= this.input.length || (this.stoppedAt !== null && this.pos >= this.stoppedAt)) return this.finish();
        const found = this.reusableAt(this.pos);
        if (found && this.takeOver(found)) continue;
        // Its text met before: a tree of its own (not the remembered object), so that a piece
        // taken over here is never mistaken for the unchanged piece of an earlier tree.
        const known = this.parser.memory.find(this.input, this.pos, (length) => this.cutsAt(this.pos + length, this.pos));
        if (!known) break;
        const { tree } = known;
        this.done.push(this.pos, { length: tree.length, tree: new Tree(NodeType.none, tree.children, tree.positions, tree.length), open: false });
        this.pos += tree.length;
      }
      const to = this.freshEnd(this.pos);
      this.current = { from: this.pos, to, parse: this.parser.inner.startParse(this.input.read(this.pos, to), this.innerFragments(this.pos, to)) };
    }
    const tree = this.current.parse.advance();
    if (!tree) return null;
    const { from, to } = this.current;
    if (to < this.input.length && openAtEnd(tree, to - from)) {
      // Twice as long each time, so a fence left open to the note's end costs a few passes, not one per cut.
      const further = this.pieceEnd(from, 2 * (to - from));
      this.current = { from, to: further, parse: this.parser.inner.startParse(this.input.read(from, further)) };
      return null;
    }
    const open = to >= this.input.length && openAtEnd(tree, to - from);
    const piece = new Tree(NodeType.none, tree.children, tree.positions, to - from);
    // A piece at the note's end may be cut short by text typed after it: only one ending at a cut is kept.
    if (to < this.input.length) this.parser.memory.remember(this.input.read(from, to), piece);
    this.done.push(from, { length: to - from, tree: piece, open });
    this.pos = to;
    this.current = null;
    return null;
  }

  // What the old pieces around [from, to) left unchanged, as fragments of a parse of that text alone,
  // so that the Markdown parser reads again only the blocks near the edit. A fragment's edge that is
  // not an edge of the piece's text is open: a block reaching it is parsed again.
  innerFragments(from, to) {
    const out = [];
    for (const f of this.fragments) {
      if (f.to <= from || f.from >= to) continue;
      const pieces = piecesOf.get(f.tree) || NO_PIECES;
      // Only the old pieces that reach into [from, to): found by halving, not by a pass over all.
      for (let i = pieces.firstEndingAfter(Math.max(from, f.from) + f.offset); i < pieces.length; i++) {
        const p = pieces.at(i);
        if (p.from - f.offset >= Math.min(to, f.to)) break;
        const start = Math.max(f.from, p.from - f.offset, from);
        const end = Math.min(f.to, p.from + p.length - f.offset, to);
        if (end <= start) continue;
        const pieceFrom = p.from - f.offset;
        const pieceTo = pieceFrom + p.length;
        const openStart = start > from || start !== pieceFrom || (start === f.from && f.openStart);
        const openEnd = end < to || end !== pieceTo || (end === f.to && f.openEnd);
        out.push(new TreeFragment(start - from, end - from, p.tree, from + f.offset - p.from, openStart, openEnd));
      }
    }
    return out.sort((a, b) => a.from - b.from);
  }

  // Where a piece parsed afresh from `from` ends: where an old piece the edit left alone starts, when
  // one does at the usual end or a little beyond it, so that the parse falls in step with the old
  // pieces again. Cut only where the usual rule says, a line typed longer moves the end of its piece
  // to an earlier line; every piece after it would then start where no old one does and be parsed
  // again, to the note's end.
  freshEnd(from) {
    const to = this.pieceEnd(from);
    if (to >= this.input.length) return to;
    const old = this.oldStartFrom(to);
    if (old !== null && old <= to + 2 * this.parser.minPiece && this.cutsAt(old, from)) return old;
    return to;
  }

  // The first start of an old piece at or after `pos` in the text the edit left alone, or null.
  oldStartFrom(pos) {
    let best = null;
    for (const f of this.fragments) {
      const pieces = piecesOf.get(f.tree);
      if (!pieces || f.to <= pos) continue;
      let i = pieces.firstEndingAfter(Math.max(pos, f.from) + f.offset);
      if (i < pieces.length && pieces.starts[i] - f.offset < Math.max(pos, f.from)) i++;
      if (i >= pieces.length) continue;
      const start = pieces.starts[i] - f.offset;
      if (start < f.to && (best === null || start < best)) best = start;
    }
    return best;
  }

  // Where the piece starting at `from` ends: the first cut at least `min` on, or the note's end.
  pieceEnd(from, min = this.parser.minPiece) {
    const end = this.input.length;
    for (let size = Math.max(READ, min * 2); ; size *= 2) {
      const to = Math.min(end, from + size);
      const cut = nextCut(this.input.read(from, to), min, to === end);
      if (cut !== null) return from + cut;
      if (to === end) return end;
    }
  }

  // Whether a piece may start at `pos`, the end of an unchanged piece that started at `from`
  // (nothing is open there). The line before is read back a little way only: when it is longer,
  // an ordered item is not taken as a cut, and the piece is parsed again rather than taken over.
  cutsAt(pos, from) {
    if (pos >= this.input.length) return pos === this.input.length;
    const ahead = this.input.read(pos, Math.min(this.input.length, pos + 256));
    const eol = ahead.indexOf('\n');
    const line = eol < 0 ? ahead : ahead.slice(0, eol);
    const back = this.input.read(Math.max(from, pos - 256), pos).slice(0, -1);
    const nl = back.lastIndexOf('\n');
    const whole = nl >= 0 || pos - 256 <= from;
    const scanner = new SectionScanner();
    scanner.blankBefore = whole && back.slice(nl + 1).trim() === '';
    return scanner.cut(line);
  }

  finish() {
    const length = this.stoppedAt !== null && this.pos < this.input.length ? this.pos : this.input.length;
    const [children, positions] = balanced(this.done.trees, this.done.starts, length);
    const tree = new Tree(this.parser.documentType, children, positions, length);
    piecesOf.set(tree, this.done);
    return tree;
  }
}

export class SectionParser extends Parser {
  // options.minPiece: the least length of a piece (a test makes it tiny to cut wherever it may).
  constructor(inner, { minPiece = MIN_PIECE } = {}) {
    super();
    this.inner = inner;
    this.minPiece = minPiece;
    this.memory = new PieceMemory();
    this.documentType = inner.parse('').type;
  }

  // The pieces remembered from the note shown before are of no use to another, and their text may
  // hold on to all of that note's text: a note shown afresh starts with none.
  forget() {
    this.memory.forget();
  }

  // The pieces a tree of this parser was made of, [{from, length, tree, open}]; none for another tree.
  piecesOf(tree) {
    return piecesOfTree(tree).slice();
  }

  createParse(input, fragments, ranges) {
    // Only a whole note is cut into pieces; a parse of some ranges goes to the Markdown parser.
    if (ranges.length !== 1 || ranges[0].from !== 0 || ranges[0].to !== input.length) {
      return this.inner.createParse(input, fragments, ranges);
    }
    return new SectionParse(this, input, fragments);
  }
}
