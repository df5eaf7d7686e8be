// The wiki link under a position of a line: `[[Target]]`, `[[Target|shown]]`, `[[Target#Heading]]` or
// `[[Target#^anchor]]`. Embeds (`![[…]]`) are links too. Answers the target as written, or null.
const LINK = /\[\[([^\[\]\n]+?)\]\]/g;

export function wikilinkAt(line, offset) {
  LINK.lastIndex = 0;
  for (let m = LINK.exec(line); m; m = LINK.exec(line)) {
    const start = m.index;
    const end = start + m[0].length;
    if (offset < start || offset > end) continue;
    const inner = m[1];
    const cut = inner.search(/[|#]/);
    const target = (cut === -1 ? inner : inner.slice(0, cut)).trim();
    return target === '' ? null : target;
  }
  return null;
}
