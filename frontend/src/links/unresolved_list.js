// The "Unresolved links" list: the core's hits (one per link that names no page) grouped by the
// name they link to, names and sources in the tree's order.
import { compareNames } from '../tree/order.js';

// [{target, sources: [hit]}]: one entry per missing name, each source note once per link.
export function groupUnresolved(hits) {
  const byTarget = new Map();
  for (const hit of hits) {
    if (!byTarget.has(hit.target)) byTarget.set(hit.target, []);
    byTarget.get(hit.target).push(hit);
  }
  return [...byTarget.entries()]
    .sort(([a], [b]) => compareNames(a, b))
    .map(([target, sources]) => ({
      target,
      sources: sources.sort((a, b) => compareNames(a.rel_path, b.rel_path) || a.seq - b.seq),
    }));
}

// The heading over the list.
export function unresolvedSummary(groups) {
  const links = groups.reduce((n, g) => n + g.sources.length, 0);
  if (links === 0) return 'Every link names a note.';
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  return `${plural(links, 'link', 'links')} to ${plural(groups.length, 'missing note', 'missing notes')}`;
}
