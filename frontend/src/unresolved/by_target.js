// The unresolved links grouped by the name they give, in the order the tree sorts names. No DOM
// here, so it is tested alone.
import { compareNames } from '../tree/order.js';

// [{target, hits}], each name once, its hits in the core's order.
export function byTarget(hits) {
  const groups = new Map();
  for (const hit of hits) {
    const key = String(hit.target);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(hit);
  }
  return [...groups].map(([target, list]) => ({ target, hits: list })).sort((a, b) => compareNames(a.target, b.target));
}
