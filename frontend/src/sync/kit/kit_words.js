// The 24 words of a recovery kit as typed or pasted into 24 fields. No page here, so it is tested alone.

export const KIT_WORD_COUNT = 24;

// The words of a pasted text: any run of spaces, line breaks, commas or semicolons parts them, and a
// list numbered as the kit file numbers it ("1. abandon", "2) ability") loses its numbers.
export function pastedWords(text) {
  return String(text ?? '')
    .split(/[\s,;]+/u)
    .map((word) => word.replace(/^\d+[.)]?$/u, '').toLowerCase())
    .filter((word) => word !== '');
}

// The 24 fields after `text` is pasted into field `index`: one word lands there alone; several words
// fill the fields from there on (a whole kit fills all 24, wherever it is pasted). Words past the
// last field are left out and counted in `overflow`.
export function fillWords(fields, index, text) {
  const out = Array.from({ length: KIT_WORD_COUNT }, (_, i) => String(fields?.[i] ?? ''));
  const words = pastedWords(text);
  const start = words.length === KIT_WORD_COUNT ? 0 : Math.min(Math.max(index, 0), KIT_WORD_COUNT - 1);
  let overflow = 0;
  words.forEach((word, i) => {
    if (start + i < KIT_WORD_COUNT) out[start + i] = word;
    else overflow += 1;
  });
  return { fields: out, overflow };
}

// Null when all 24 fields hold one word each; else the sentence that says what is missing.
export function wordsProblem(fields) {
  const words = Array.from({ length: KIT_WORD_COUNT }, (_, i) => String(fields?.[i] ?? '').trim());
  const empty = words.map((w, i) => (w === '' ? i + 1 : null)).filter((n) => n !== null);
  if (empty.length === KIT_WORD_COUNT) return 'Type or paste the 24 words of the recovery kit.';
  if (empty.length > 0) return `Word ${empty.join(', ')} ${empty.length === 1 ? 'is' : 'are'} missing.`;
  const spaced = words.map((w, i) => (/\s/u.test(w) ? i + 1 : null)).filter((n) => n !== null);
  if (spaced.length > 0) return `Field ${spaced.join(', ')} holds more than one word.`;
  return null;
}
