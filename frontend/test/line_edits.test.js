import assert from 'node:assert/strict';
import { test } from 'node:test';

import { turnLines, withTaskBox } from '../src/editor/commands/line_edits.js';
import { lineMarks } from '../src/editor/decorations/line_marks.js';
import { blockLinkBefore, emojiBefore, matchEmoji, slashBefore, tagBefore } from '../src/editor/completions/triggers.js';
import { taskSeq } from '../src/editor/commands/task_seq.js';

test('turning lines into other blocks keeps their text', () => {
  const cases = [
    ['turn.task', ['  - buy figs'], ['  - [ ] buy figs']],
    ['turn.bullet', ['- [x] done'], ['- done']],
    ['turn.ordered', ['plain'], ['1. plain']],
    ['turn.quote', ['## Title'], ['> Title']],
    ['heading.2', ['  - [ ] do'], ['## do']],
    ['turn.paragraph', ['> [!tip] hint'], ['hint']],
    ['turn.code', ['- a', '- b'], ['```', 'a', 'b', '```']],
    ['turn.maths', ['x^2'], ['$$', 'x^2', '$$']],
  ];
  for (const [command, lines, want] of cases) assert.deepEqual(turnLines(command, lines), want, command);
  assert.equal(turnLines('insert.table', ['x']), null);
  assert.equal(withTaskBox('1. [ ] a', '/'), '1. [/] a');
  assert.equal(withTaskBox('  - plain', 'x'), '  - [x] plain');
});

test('tags, chips, footnotes and maths are found on a line, never inside code', () => {
  const kinds = (text) => lineMarks(text).map((m) => `${m.kind}:${m.value}`);
  const cases = [
    ['- [ ] Plant ⏱ 1h30m [due:: 2026-01-02] #garden', ['chip:⏱ 1h30m', 'chip:[due:: 2026-01-02]', 'tag:garden']],
    ['# Heading #tag', ['tag:tag']],
    ['cost $5 and $6, then $x^2$ and `#no $y$` [^1]', ['math:x^2', 'footnote:1']],
    ['[^1]: the note', ['footnote-def:[^1]:']],
    ['water 🔁 every week 📅 2026-01-05 #home', ['chip:🔁 every week', 'chip:📅 2026-01-05', 'tag:home']],
    ['issue #12 and a#b', []],
    ['see [[Plan|the plan]] and ![[Pic.png]]', ['wikilink:Plan|the plan']],
    ['$$\\int_0^1 x\\,dx$$', ['math-display:\\int_0^1 x\\,dx']],
  ];
  for (const [text, want] of cases) assert.deepEqual(kinds(text), want, text);
});

test('completion triggers read what is typed before the caret', () => {
  assert.deepEqual(tagBefore('see #gar'), { from: 4, query: 'gar' });
  assert.equal(tagBefore('a#b'), null);
  assert.deepEqual(emojiBefore('so :smi'), { from: 3, query: 'smi' });
  assert.equal(emojiBefore('at 10:30'), null);
  assert.deepEqual(blockLinkBefore('see [[Plan#^wat'), { from: 6, page: 'Plan', query: 'wat' });
  assert.equal(blockLinkBefore('see [[Plan#wat'), null);
  assert.deepEqual(slashBefore('/tab'), { from: 0, query: 'tab' });
  assert.equal(slashBefore('and/or'), null);
  const table = [['smiley', '😃'], ['smile', '😄'], ['sweat_smile', '😅'], ['cat', '🐱']];
  assert.deepEqual(matchEmoji(table, 'smile').map(([n]) => n), ['smile', 'smiley', 'sweat_smile']);
});

test('a task line is matched to the core\'s task block by order, then by its text', () => {
  const lines = ['# T', '- [ ] a', '```', '- [ ] not a task', '```', '- [x] b', '- [ ] a'];
  const blocks = [
    { seq: 0, block_type: 'heading', content: 'T' },
    { seq: 1, block_type: 'task', content: 'a' },
    { seq: 2, block_type: 'code', content: '- [ ] not a task' },
    { seq: 3, block_type: 'task', content: 'b' },
    { seq: 4, block_type: 'task', content: 'a' },
  ];
  assert.deepEqual([1, 5, 6].map((i) => taskSeq(lines, i, blocks)), [1, 3, 4]);
  // The core's list is older than the editor (a task above was added since): the text decides.
  assert.equal(taskSeq(['- [ ] new', ...lines], 6, blocks), 3);
  assert.equal(taskSeq(lines, 0, blocks), null);
});

import { mathFenceAround } from '../src/editor/decorations/math_fence.js';

test('a display formula\'s fences are found from any of its lines, and not from between blocks', () => {
  const lines = ['text', '', '$$', 'a^2', '$$', '', 'between', '', '$$', 'b', 'c', '$$'];
  const at = (n) => mathFenceAround((i) => lines[i - 1], lines.length, n);
  const cases = [[3, { first: 3, last: 5 }], [4, { first: 3, last: 5 }], [5, { first: 3, last: 5 }],
    [7, null], [6, null], [10, { first: 9, last: 12 }], [12, { first: 9, last: 12 }], [1, null]];
  for (const [n, want] of cases) assert.deepEqual(at(n), want, `line ${n}`);
  assert.equal(mathFenceAround((i) => ['$$', '$$'][i - 1], 2, 1), null, 'an empty formula stays source');
});
