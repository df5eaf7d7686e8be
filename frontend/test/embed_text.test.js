import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blockIndexAt, blockLinkText, embedOfLine, embedReason } from '../src/embeds/embed_text.js';

test('lines that embed a note or an image, and lines that do not', () => {
  const cases = [
    ['![[Recipes]]', { kind: 'note', target: 'Recipes', anchor: null }],
    ['![[Food/Recipes#^ab12]]', { kind: 'note', target: 'Food/Recipes', anchor: 'ab12' }],
    ['![[Recipes#Soups|shown]]', { kind: 'note', target: 'Recipes', anchor: null }],
    ['![[#^ab12]]', { kind: 'note', target: '', anchor: 'ab12' }],
    ['  ![[Recipes]] ^own1', { kind: 'note', target: 'Recipes', anchor: null }],
    ['![[Recipes#^AB]]', { kind: 'note', target: 'Recipes', anchor: null }],
    ['![[assets/cat.PNG]]', { kind: 'image', path: 'assets/cat.PNG' }],
    ['![[assets/cat.png|300]]', { kind: 'image', path: 'assets/cat.png' }],
    ['![a cat](assets/my%20cat.jpg)', { kind: 'image', path: 'assets/my cat.jpg' }],
    ['![a cat](<assets/cat.webp> "title")', { kind: 'image', path: 'assets/cat.webp' }],
    ['![[assets/voice-1.ogg]]', null],
    ['![[assets/memo.opus]]', null],
    ['![[assets/notes.vtt]]', null],
    ['![[../outside.png]]', null],
    ['![x](https://example.org/cat.png)', null],
    ['![x](/etc/cat.png)', null],
    ['![x](assets/report.pdf)', null],
    ['see ![[Recipes]] here', null],
    ['[[Recipes]]', null],
    ['![[]]', null],
  ];
  for (const [line, want] of cases) assert.deepEqual(embedOfLine(line), want, line);
});

test('each reason reads plainly and rows have none', () => {
  assert.equal(embedReason('rows'), null);
  const kinds = ['unresolved_page', 'unresolved_anchor', 'cycle', 'depth', 'budget'];
  const texts = kinds.map(embedReason);
  assert.equal(new Set(texts).size, kinds.length);
  for (const text of texts) assert.ok(text && !text.includes('_'), text);
  assert.match(embedReason('strange'), /strange/);
});

test('the block under the caret, with repeated lines told apart', () => {
  const doc = ['# Plan', '', '- buy milk', '  - whole', 'A paragraph', 'that wraps', '- buy milk', '```', 'code', '```'];
  const blocks = [
    { seq: 0, content: 'Plan' },
    { seq: 1, content: 'buy milk' },
    { seq: 2, content: 'whole' },
    { seq: 3, content: 'A paragraph\nthat wraps' },
    { seq: 4, content: 'buy milk' },
    { seq: 5, content: 'code' },
  ];
  const cases = [[0, 0], [1, null], [2, 1], [3, 2], [5, 3], [6, 4], [8, 5]];
  for (const [line, want] of cases) assert.equal(blockIndexAt(blocks, doc, line), want, `line ${line}`);
  assert.equal(blockIndexAt([{ seq: 0, content: 'other' }], ['nothing like it'], 0), null);
});

test('a block link names the note without its extension', () => {
  assert.equal(blockLinkText('Food/Recipes.md', 'k3x'), '[[Food/Recipes#^k3x]]');
  assert.equal(blockLinkText('Plain', 'a1'), '[[Plain#^a1]]');
});
