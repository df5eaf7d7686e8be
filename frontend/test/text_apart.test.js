import assert from 'node:assert/strict';
import { test } from 'node:test';

import { joinTextApart } from '../src/text_apart.js';

const bytes = (text) => new TextEncoder().encode(text);

test('a reply with its text apart is the object the JSON reply would have been', () => {
  const cases = [
    ['{"default_mode":null,"writable":true}\n"source"\n# Café ⏱ 😀\n\n- a\n  - b\n',
      { default_mode: null, writable: true, source: '# Café ⏱ 😀\n\n- a\n  - b\n' }],
    // The text may itself hold lines that look like the head: only the first two newlines cut.
    ['{"a":"x\\ny"}\n"b"\n{"c":1}\n"d"\n', { a: 'x\ny', b: '{"c":1}\n"d"\n' }],
    ['{}\n"source"\n', { source: '' }],
    ['{"kind":"Io"}\n"mess\\"age"\ntext', { kind: 'Io', 'mess"age': 'text' }],
  ];
  for (const [body, expected] of cases) assert.deepEqual(joinTextApart(bytes(body)), expected, body);
});

test('a body that is not of that form is refused, not half read', () => {
  for (const body of ['', '{"a":1}', '{"a":1}\n"b"', '[1]\n"b"\ntext', '{"a":1}\n2\ntext', 'null\n"b"\ntext']) {
    assert.throws(() => joinTextApart(bytes(body)), /the core sent a reply/, JSON.stringify(body));
  }
});
