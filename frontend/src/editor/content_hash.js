// The core's content hash of a text: 64-bit FNV-1a over its UTF-8 bytes, as 16 hexadecimal digits.
// Kept in two 32-bit halves so that a large note hashes without BigInt arithmetic.
const encoder = new TextEncoder();

// A long text is encoded a slice at a time into one small buffer: the whole note encoded at once
// was megabytes of garbage each time a large note opened.
const SLICE = 16384;
const buffer = new Uint8Array(SLICE * 3); // a UTF-16 unit is at most three UTF-8 bytes

export function contentHash(text) {
  const h = [0xcbf29ce4, 0x84222325];
  if (typeof text !== 'string') {
    hashBytes(h, text, text.length);
    return hex(h);
  }
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + SLICE);
    // A surrogate pair stays in one slice: split, each half would encode as a replacement character.
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
    const { written } = encoder.encodeInto(text.slice(at, end), buffer);
    hashBytes(h, buffer, written);
    at = end;
  }
  return hex(h);
}

// FNV-1a over the first `length` bytes, carried on in `h` ([high, low] halves).
function hashBytes(h, bytes, length) {
  let [hi, lo] = h;
  for (let i = 0; i < length; i++) {
    lo = (lo ^ bytes[i]) >>> 0;
    // (hi:lo) * 0x100000001b3 = (hi:lo) * 0x1b3 + ((hi:lo) << 40), modulo 2^64.
    const l0 = (lo & 0xffff) * 0x1b3;
    const l1 = (lo >>> 16) * 0x1b3 + (l0 >>> 16);
    const newLo = (((l1 & 0xffff) << 16) | (l0 & 0xffff)) >>> 0;
    const newHi = (Math.imul(hi, 0x1b3) + (l1 >>> 16) + ((lo << 8) >>> 0)) >>> 0;
    hi = newHi;
    lo = newLo;
  }
  h[0] = hi;
  h[1] = lo;
}

function hex([hi, lo]) {
  return hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');
}
