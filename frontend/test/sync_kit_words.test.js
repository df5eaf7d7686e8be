import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fillWords, KIT_WORD_COUNT, pastedWords, wordsProblem } from '../src/sync/kit/kit_words.js';

const kit = Array.from({ length: KIT_WORD_COUNT }, (_, i) => `w${String.fromCharCode(97 + i)}`);
const empty = () => Array(KIT_WORD_COUNT).fill('');

test('pasted text parts into words, numbering and separators dropped', () => {
  const cases = [
    ['abandon ability', ['abandon', 'ability']],
    ['  Abandon\n\tABILITY  ', ['abandon', 'ability']],
    ['1. abandon\n2. ability\n3) able', ['abandon', 'ability', 'able']],
    ['abandon, ability; able', ['abandon', 'ability', 'able']],
    ['', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(pastedWords(text), want, JSON.stringify(text));
});

test('a whole kit pasted into any field fills all 24 in order', () => {
  for (const index of [0, 5, 23]) {
    const { fields, overflow } = fillWords(empty(), index, kit.join(' '));
    assert.deepEqual(fields, kit, `pasted at ${index}`);
    assert.equal(overflow, 0);
  }
  // As the kit file lays them out, numbered one per line.
  assert.deepEqual(fillWords(empty(), 0, kit.map((w, i) => `${i + 1}. ${w}`).join('\n')).fields, kit);
});

test('a part of the kit fills from the field it is pasted into, keeping the others', () => {
  const start = empty();
  start[0] = 'kept';
  const { fields, overflow } = fillWords(start, 22, 'x y z');
  assert.equal(fields[0], 'kept');
  assert.deepEqual(fields.slice(22), ['x', 'y']);
  assert.equal(overflow, 1);
  assert.equal(fillWords(start, 3, 'one').fields[3], 'one');
});

test('the words are sent only when every field holds one word', () => {
  assert.equal(wordsProblem(kit), null);
  assert.match(wordsProblem(empty()), /24 words/);
  const two = [...kit];
  two[1] = '';
  two[9] = ' ';
  assert.equal(wordsProblem(two), 'Word 2, 10 are missing.');
  const one = [...kit];
  one[23] = '';
  assert.equal(wordsProblem(one), 'Word 24 is missing.');
  const joined = [...kit];
  joined[4] = 'two words';
  assert.equal(wordsProblem(joined), 'Field 5 holds more than one word.');
});
