import assert from 'node:assert/strict';
import { test } from 'node:test';

import { embedInsertion, pastedImage } from '../src/editor/image_text.js';

test('the embed lands on a line of its own', () => {
  const cases = [
    ['', '', '![[assets/a.png]]'],
    ['text', '', '\n![[assets/a.png]]'],
    ['\n', '\n', '![[assets/a.png]]'],
    ['x', 'y', '\n![[assets/a.png]]\n'],
    ['', 'y', '![[assets/a.png]]\n'],
  ];
  for (const [before, after, expected] of cases) assert.equal(embedInsertion('assets/a.png', before, after), expected, `${before}|${after}`);
});

test('only an image file on the clipboard is taken', () => {
  const file = { name: 'shot.png' };
  const item = (kind, type) => ({ kind, type, getAsFile: () => file });
  assert.equal(pastedImage({ items: [item('string', 'text/plain'), item('file', 'image/png')] }), file);
  assert.equal(pastedImage({ items: [item('file', 'application/pdf')] }), null);
  assert.equal(pastedImage({ items: [item('string', 'image/png')] }), null);
  assert.equal(pastedImage(null), null);
});
