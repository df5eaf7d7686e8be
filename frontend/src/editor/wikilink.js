// The wiki link under a position of a line: `[[Target]]`, `[[Target|shown]]`, `[[Target#Heading]]` or
// `[[Target#^anchor]]`. Embeds (`![[…]]`) are links too. Answers the target as written, or null.
const LINK = /\[\[([^\[\]\n]+?)\]\]/g;

export function wikilinkAt(line, offset) {
  return linkAt(line, offset)?.target ?? null;
}

// The same link as {target, anchor}: `anchor` is the block anchor of `[[Target#^anchor]]` (without
// its "^"), or null for any other link.
export function linkAt(line, offset) {
  LINK.lastIndex = 0;
  for (let m = LINK.exec(line); m; m = LINK.exec(line)) {
    const start = m.index;
    const end = start + m[0].length;
    if (offset < start || offset > end) continue;
    const inner = m[1];
    const target = linkTarget(inner);
    if (target === '') return null;
    const fragment = /#\^([^|#\s]+)/.exec(inner);
    return { target, anchor: fragment ? fragment[1] : null };
  }
  return null;
}

// The page a link's inner text ("Target|shown", "Target#Heading") names, as written.
export function linkTarget(inner) {
  const cut = inner.search(/[|#]/);
  return (cut === -1 ? inner : inner.slice(0, cut)).trim();
}
