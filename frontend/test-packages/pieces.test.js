// The note parsed piece by piece against the same note parsed whole, over a fixed run of random
// edits: every named node (name, from, to) must be the same, except that a list may be split where a
// piece starts inside it (each of its items still under a list of its own kind).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { markdown, markdownLanguage } from '@codemirror/lang-markdown';
import { TreeFragment } from '@lezer/common';

import { Highlight } from '../src/editor/decorations/highlight_syntax.js';
import { SectionParser } from '../src/editor/section_parser.js';

const inner = markdown({ base: markdownLanguage, extensions: [Highlight] }).language.parser;
// Tiny pieces, so that every place a note may be cut is one.
const pieced = new SectionParser(inner, { minPiece: 1 });

const LISTS = new Set(['BulletList', 'OrderedList']);

function nodes(tree) {
  const out = [];
  tree.iterate({
    enter(node) {
      if (node.type.isAnonymous || node.name === 'Document') return;
      if (LISTS.has(node.name)) return;
      const parent = node.name === 'ListItem' ? node.node.parent?.name : '';
      out.push(`${node.name}${parent ? `<${parent}` : ''} ${node.from}-${node.to}`);
    },
  });
  return out;
}

function assertSame(text, tree, what) {
  const want = nodes(inner.parse(text));
  const got = nodes(tree);
  if (want.join('\n') === got.join('\n')) return;
  const i = want.findIndex((w, k) => w !== got[k]);
  assert.fail(`${what}: first difference at node ${i}: whole ${want[i]}, pieced ${got[i]}\n${JSON.stringify(text)}`);
}

// A small seeded generator, so a failure is the same on every run.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const START = [
  '# Title', '', 'A paragraph of words', 'that goes on *over', 'two lines* and more.', '',
  '- a bullet', '  - nested', '- another', '', '1. one', '2. two', '', '> a quote', '> - in it', '',
  '```js', 'let x = 1;', '', '# not a heading', '```', '', '<!-- a comment', '', '# hidden', '-->', '',
  '| a | b |', '| - | - |', '| 1 | 2 |', '', 'plain ==marked== text', '', '    indented code', '',
  'Setext', '===', '', '<div>', 'html', '', 'after', '',
].join('\n');

const SNIPPETS = ['\n', '\n\n', '- ', '# ', '```', '~~~', '<!--', '-->', '<div>', '> ', '    ', '*', '==',
  '1. ', '---', 'word', '`', '|', '[[x]]', '\n```\n', '\n\nline\n', '<pre>', '</pre>'];

for (const minPiece of [1, 64]) test(`a note parsed piece by piece has the nodes of the note parsed whole, edit after edit (pieces of ${minPiece})`, () => {
  const pieced = new SectionParser(inner, { minPiece });
  const next = random(76);
  let text = START;
  let tree = pieced.parse(text);
  assertSame(text, tree, 'the first parse');
  for (let step = 0; step < 400; step++) {
    const from = Math.floor(next() * (text.length + 1));
    const to = next() < 0.5 ? from : Math.min(text.length, from + Math.floor(next() * 12));
    const insert = next() < 0.8 ? SNIPPETS[Math.floor(next() * SNIPPETS.length)] : '';
    const changed = text.slice(0, from) + insert + text.slice(to);
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree),
      [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
    tree = pieced.parse(changed, fragments);
    text = changed;
    assertSame(text, tree, `edit ${step} (${from}-${to} by ${JSON.stringify(insert)})`);
  }
});

test('prose with blank lines is cut into pieces, and a key typed re-reads one of them', () => {
  const para = 'words of a paragraph\nand its second line\n\n';
  const text = para.repeat(200);
  const parser = new SectionParser(inner, { minPiece: 64 });
  const tree = parser.parse(text);
  assertSame(text, tree, 'the prose');
  const pieces = parser.piecesOf(tree);
  assert.ok(pieces.length > 50, `only ${pieces.length} pieces`);
  const at = text.length / 2 + 3;
  const changed = text.slice(0, at) + 'x' + text.slice(at);
  const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]);
  const again = parser.parse(changed, fragments);
  assertSame(changed, again, 'the prose after a key');
  const kept = parser.piecesOf(again).filter((p) => pieces.some((q) => q.tree === p.tree));
  assert.equal(kept.length, parser.piecesOf(again).length - 1, 'more than the edited piece was parsed again');
});

// The Markdown parser with a count of the texts it was given to parse.
function counting() {
  const counter = { parses: 0 };
  counter.parser = {
    parse: (text) => inner.parse(text),
    createParse: (...args) => inner.createParse(...args),
    startParse: (...args) => { counter.parses++; return inner.startParse(...args); },
  };
  return counter;
}

test('text met before is taken over by its text when the tree that held it is gone', () => {
  const block = (i) => `## Section ${i}\n\n- a parent with **bold**\n  - a child [[link ${i}]]\n- [ ] a task\n\n`;
  const text = Array.from({ length: 200 }, (_, i) => block(i)).join('') + '# The end\n\nlast words\n';
  const counter = counting();
  const parser = new SectionParser(counter.parser, { minPiece: 256 });
  const first = parser.parse(text);
  assertSame(text, first, 'the first parse');
  const cases = [
    // [what, the note parsed again with no earlier tree to reuse, pieces parsed again at most]
    ['the same note', text, 1],
    // A key typed in the middle: only the piece holding it is new text.
    ['a key typed', text.slice(0, 1000) + 'x' + text.slice(1000), 2],
    // Text never seen is parsed.
    ['new text', text.replaceAll('child', 'kid'), parser.piecesOf(first).length / 2],
  ];
  for (const [what, changed, most] of cases) {
    counter.parses = 0;
    const tree = parser.parse(changed);
    assertSame(changed, tree, what);
    if (what === 'new text') assert.ok(counter.parses >= most, `${what}: only ${counter.parses} pieces parsed`);
    else assert.ok(counter.parses <= most, `${what}: ${counter.parses} pieces parsed`);
  }
  // Another note shown: the pieces of the one before are let go, so the same text is read afresh.
  parser.forget();
  counter.parses = 0;
  assertSame(text, parser.parse(text), 'the note read again after another was shown');
  assert.ok(counter.parses >= parser.piecesOf(first).length / 2, `only ${counter.parses} pieces parsed after forgetting`);
  // A key typed, parsed as far as a viewport only: the tree kept for the note ends there, and the
  // parse that goes on from it finds the text beyond by its text alone.
  const at = 1000;
  const typed = text.slice(0, at) + 'x' + text.slice(at);
  const fragments = TreeFragment.applyChanges(TreeFragment.addTree(first), [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]);
  const partial = parser.startParse(typed, fragments);
  partial.stopAt(2000);
  let short;
  while (!(short = partial.advance()));
  assert.ok(short.length < typed.length / 2, `the stopped parse reached ${short.length}`);
  counter.parses = 0;
  const rest = parser.parse(typed, TreeFragment.addTree(short, [], true));
  assertSame(typed, rest, 'the parse gone on from a stopped one');
  assert.ok(counter.parses <= 1, `${counter.parses} pieces parsed again after the stopped parse`);
});

test('a line typed longer and longer re-reads the piece holding it, not every piece after it', () => {
  const block = (i) => `## Section ${i}\n\n- a parent with **bold** ${i}\n  - a child [[link ${i}]]\n\n`;
  const text = Array.from({ length: 300 }, (_, i) => block(i)).join('');
  const counter = counting();
  const parser = new SectionParser(counter.parser, { minPiece: 256 });
  let doc = text;
  let tree = parser.parse(doc);
  // The end of the first line of a piece: as it grows, the cuts after it move on past the least
  // length a piece has from its start, and the piece's usual end moves to an earlier line.
  let at = doc.indexOf('\n', parser.piecesOf(tree)[3].from);
  let most = 0;
  for (let key = 0; key < 400; key++) {
    doc = doc.slice(0, at) + 'x' + doc.slice(at);
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]);
    at++;
    // Nothing remembered by its text: only the tree before may be taken over.
    parser.forget();
    counter.parses = 0;
    tree = parser.parse(doc, fragments);
    most = Math.max(most, counter.parses);
  }
  assertSame(doc, tree, 'the note after the keys');
  assert.ok(most <= 2, `a key parsed ${most} pieces again`);
});
