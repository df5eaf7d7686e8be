// The text side of link completion: finding the link being typed and closing it.

// The open link before the caret on its line: {from, query}, or null. `from` is where the typed
// target starts (just after "[[").
export function openLinkBefore(lineText, caret) {
  const before = lineText.slice(0, caret);
  const start = before.lastIndexOf('[[');
  if (start < 0) return null;
  const query = before.slice(start + 2);
  if (/[\]\[|#^]/.test(query) || query.length > 200) return null;
  return { from: start + 2, query };
}

// What to write for a chosen target: the closing brackets unless they already follow the caret.
export function linkInsertion(target, after) {
  return after.startsWith(']]') ? target : `${target}]]`;
}
