// What the references panel lists of the core's reply: conflict copies are left out (they repeat
// their note's links and would count each link twice), and a hit's heading path drops its first
// heading when that only repeats the note's title shown beside it.

// "Plan (conflict 2026-03-03 0905).md", numbered "-1", "-2"… when the minute's name was taken: the
// editor's copy of text whose save was refused.
const EDITOR_COPY = / \(conflict \d{4}-\d{2}-\d{2} \d{4}\)(?:-\d+)?\.md$/i;
// "Plan.conflict-<id>.md": sync's copy of a page that lost its path, the id one or more groups of
// 12 or 32 hexadecimal digits joined by "-".
const ID_GROUP = /^(?:[0-9a-f]{12}|[0-9a-f]{32})$/i;

export function isConflictCopy(relPath) {
  const name = relPath.split('/').pop();
  if (EDITOR_COPY.test(name)) return true;
  const at = name.lastIndexOf('.conflict-');
  if (at <= 0) return false;
  const rest = name.slice(at + '.conflict-'.length);
  const dot = rest.indexOf('.');
  const id = dot < 0 ? rest : rest.slice(0, dot);
  return id.length > 0 && id.split('-').every((group) => ID_GROUP.test(group));
}

// The heading path shown under a hit's title, or null when there is none left to show.
export function whereText(hit) {
  const chain = [...(hit.context?.chain ?? [])];
  if (chain.length && chain[0].trim() === String(hit.title ?? '').trim()) chain.shift();
  return chain.length ? chain.join(' › ') : null;
}

export function shownHits(hits) {
  return (hits ?? []).filter((hit) => !isConflictCopy(hit.rel_path));
}
