import assert from 'node:assert/strict';
import { test } from 'node:test';

import { contentHash } from '../src/editor/content_hash.js';

// A plain BigInt FNV-1a, the definition the fast version must match.
function reference(text) {
  let h = 0xcbf29ce484222325n;
  for (const b of new TextEncoder().encode(text)) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0');
}

test('the hash of nothing is the offset basis the core answers for an empty file', () => {
  assert.equal(contentHash(''), 'cbf29ce484222325');
});

test('the fast hash agrees with the definition on ASCII, multi-byte and long texts', () => {
  const samples = ['a', '# Plan\n', 'naïve café ✓ 😀', '\r\n\t\u0000', 'x'.repeat(10000)];
  let s = '';
  for (let i = 0; i < 3000; i++) s += String.fromCharCode(32 + ((i * 7919) % 9000));
  samples.push(s);
  for (const text of samples) assert.equal(contentHash(text), reference(text), JSON.stringify(text.slice(0, 20)));
});

test('a text longer than a slice hashes as its bytes do, a surrogate pair at every cut kept whole', () => {
  const encoder = new TextEncoder();
  // Slices are 16384 units: emoji (two units each) placed so that a pair straddles the cut, or ends
  // right at it, or starts right after it.
  for (const lead of [16381, 16382, 16383, 16384]) {
    const text = 'a'.repeat(lead) + '😀é'.repeat(9000) + '\n';
    assert.equal(contentHash(text), reference(text), `lead ${lead}`);
    assert.equal(contentHash(encoder.encode(text)), reference(text), `bytes, lead ${lead}`);
  }
});
