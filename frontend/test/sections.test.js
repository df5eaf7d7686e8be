import assert from 'node:assert/strict';
import { test } from 'node:test';

import { nextCut } from '../src/editor/sections.js';

// The lines of `text` where a piece may start (min 0), as their texts.
function cuts(text) {
  const out = [];
  let from = 0;
  for (;;) {
    const at = nextCut(text.slice(from), 0);
    if (at === null) return out;
    from += at;
    out.push(text.slice(from, text.indexOf('\n', from) < 0 ? text.length : text.indexOf('\n', from)));
  }
}

test('a note is cut before headings and items at the margin, never inside an open block', () => {
  const cases = [
    // [note, the lines a piece may start at]
    ['intro\n# One\ntext\n## Two\n', ['# One', '## Two']],
    ['- a\n  - nested\n- b\n* c\n+ d\n', ['- b', '* c', '+ d']],
    // An ordered item after text continues the paragraph; after a blank line it starts a list.
    ['text\n2. two\n\n3. three\n', ['3. three']],
    // After a blank line any line at the margin starts a block of its own; an indented one does not.
    ['one\ntwo\n\nthree\n\n  four\n\n\tfive\n\n> six\n', ['three', '> six']],
    // Markers without text (a setext underline, an empty item) and indented lines are no cuts.
    ['Title\n-\n   # indented\n#no space\n- \n', []],
    ['a\n```\n# code\n- code\n```\n# after\n', ['# after']],
    ['a\n````\n```\n# still code\n````\n- after\n', ['- after']],
    // Four spaces make indented code, not a fence: the heading after it is a cut.
    ['a\n\n    ```\n# after\n', ['# after']],
    ['a\n~~~\n# code\n```\n# still code\n~~~\n# after\n', ['# after']],
    ['a\n<!-- note\n# hidden\n-->\n# after\n', ['# after']],
    ['a\n<!-- one line -->\n# after\n', ['# after']],
    ['a\n<pre>\n# raw\n</pre>\n- after\n', ['- after']],
    ['a\n<div>\n# in the block\n\n# after\n', ['# after']],
    // A quote's lines are no cuts; a heading after it is.
    ['> quote\n> - item\n# after\n', ['# after']],
  ];
  for (const [note, want] of cases) assert.deepEqual(cuts(note), want, JSON.stringify(note));
});

test('a cut is the first at or after the least length, and a partly read last line is not looked at', () => {
  const note = '# A\nxx\n# B\nyy\n# C\n';
  assert.equal(nextCut(note, 1), 7);
  assert.equal(nextCut(note, 8), 14);
  assert.equal(nextCut(note, 15), null);
  // The first line never cuts: a piece starts there.
  assert.equal(nextCut('# A\n', 0), null);
  // "# C" read without its end of line could still be "# C" or more; with `whole` it is the last line.
  assert.equal(nextCut('x\n# C', 0, false), null);
  assert.equal(nextCut('x\n# C', 0, true), 2);
});
