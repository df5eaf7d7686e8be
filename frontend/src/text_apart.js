// A reply the core sent with its longest text member apart from the rest (a note's text): the JSON
// of the other members, a newline, the member's name as a JSON string, a newline, the text's UTF-8
// bytes. Decoding the bytes straight into the one string the editor keeps spares the JSON text of
// the whole note and the copy its parse makes.
export const TEXT_APART_TYPE = 'application/vnd.tovel.json-text-apart';

const NEWLINE = 0x0a;
const decoder = new TextDecoder('utf-8');

// The reply object, rebuilt as the JSON reply would have been, from the body's bytes (a Uint8Array).
export function joinTextApart(bytes) {
  const first = bytes.indexOf(NEWLINE);
  const second = first < 0 ? -1 : bytes.indexOf(NEWLINE, first + 1);
  if (second < 0) throw new Error('the core sent a reply cut short');
  const value = JSON.parse(decoder.decode(bytes.subarray(0, first)));
  const name = JSON.parse(decoder.decode(bytes.subarray(first + 1, second)));
  if (value === null || typeof value !== 'object' || Array.isArray(value) || typeof name !== 'string') {
    throw new Error('the core sent a reply of an unknown form');
  }
  value[name] = decoder.decode(bytes.subarray(second + 1));
  return value;
}
