// The core's content hash of a text: 64-bit FNV-1a over its UTF-8 bytes, as 16 hexadecimal digits.
// Kept in two 32-bit halves so that a large note hashes without BigInt arithmetic.
const encoder = new TextEncoder();

export function contentHash(text) {
  const bytes = typeof text === 'string' ? encoder.encode(text) : text;
  let hi = 0xcbf29ce4;
  let lo = 0x84222325;
  for (let i = 0; i < bytes.length; i++) {
    lo = (lo ^ bytes[i]) >>> 0;
    // (hi:lo) * 0x100000001b3 = (hi:lo) * 0x1b3 + ((hi:lo) << 40), modulo 2^64.
    const l0 = (lo & 0xffff) * 0x1b3;
    const l1 = (lo >>> 16) * 0x1b3 + (l0 >>> 16);
    const newLo = (((l1 & 0xffff) << 16) | (l0 & 0xffff)) >>> 0;
    const newHi = (Math.imul(hi, 0x1b3) + (l1 >>> 16) + ((lo << 8) >>> 0)) >>> 0;
    hi = newHi;
    lo = newLo;
  }
  return hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');
}
