// The text side of pasting an image: which clipboard item is an image, and where its embed goes.

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);

// The first image file among the clipboard's items, or null.
export function pastedImage(clipboardData) {
  for (const item of clipboardData?.items || []) {
    if (item.kind === 'file' && IMAGE_TYPES.has(item.type)) return item.getAsFile();
  }
  return null;
}

// The text that puts the embed on a line of its own between `before` and `after`.
export function embedInsertion(rel, before, after) {
  const lead = before === '' || before.endsWith('\n') ? '' : '\n';
  const tail = after === '' || after.startsWith('\n') ? '' : '\n';
  return `${lead}![[${rel}]]${tail}`;
}
