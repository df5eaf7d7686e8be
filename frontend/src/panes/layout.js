// The pane layout tree as the window edits it: splits sharing out their area by ratios, groups of
// tabs (panes) at the leaves. The tree is edited in place; groups are the objects the window holds,
// so a group keeps its identity while splits form and vanish around it. The session's rules are
// kept: a split has two children or more and ratios adding up to their number, splits nest four deep
// at most, a window holds twelve panes at most and a pane twenty tabs.

export const MAX_PANES = 12;
export const MAX_TABS = 20;
export const MAX_SPLIT_DEPTH = 4;

// "row" lays its children side by side, "col" one above the other.
const AXIS_OF = { left: 'row', right: 'row', up: 'col', down: 'col' };
const BEFORE = { left: true, up: true, right: false, down: false };

export const group = (tabs = [], active = tabs[0]?.id ?? null) => ({ kind: 'group', tabs, active_tab: active });

// A tree read from the session (already normalised by the core), as fresh objects.
export function fromSession(node) {
  if (!node || node.kind !== 'split') {
    const tabs = (node?.tabs || []).map((t) => ({ ...t }));
    return group(tabs, tabs.some((t) => t.id === node?.active_tab) ? node.active_tab : tabs[0]?.id ?? null);
  }
  return { kind: 'split', axis: node.axis, ratios: [...node.ratios], children: node.children.map(fromSession) };
}

// The groups in reading order (depth first, children in order).
export function groups(node, out = []) {
  if (node.kind === 'group') out.push(node);
  else for (const child of node.children) groups(child, out);
  return out;
}

// The path to a group: at each split, the index of the child taken; null when it is not in the tree.
export function pathOf(root, target) {
  if (root === target) return [];
  if (root.kind !== 'split') return null;
  for (let i = 0; i < root.children.length; i += 1) {
    const rest = pathOf(root.children[i], target);
    if (rest) return [i, ...rest];
  }
  return null;
}

export function atPath(root, path) {
  let node = root;
  for (const i of path || []) {
    if (node.kind !== 'split' || !node.children[i]) return null;
    node = node.children[i];
  }
  return node.kind === 'group' ? node : null;
}

function parentOf(root, target) {
  if (root.kind !== 'split') return null;
  for (let i = 0; i < root.children.length; i += 1) {
    if (root.children[i] === target) return { split: root, index: i };
    const found = parentOf(root.children[i], target);
    if (found) return found;
  }
  return null;
}

// Why a new pane cannot be split off `target` in that direction, or null when it can.
export function splitRefusal(root, target, direction) {
  if (groups(root).length >= MAX_PANES) return `A window holds at most ${MAX_PANES} panes.`;
  const parent = parentOf(root, target);
  const joinsParent = parent && parent.split.axis === AXIS_OF[direction];
  if (!joinsParent && pathOf(root, target).length + 1 > MAX_SPLIT_DEPTH) {
    return `Panes are split at most ${MAX_SPLIT_DEPTH} deep.`;
  }
  return null;
}

// `fresh` (a group) placed beside `target` on the side `direction` names. Answers the new root.
// Beside a sibling of the same axis it joins that split, taking half of the target's share.
export function splitBeside(root, target, fresh, direction) {
  const axis = AXIS_OF[direction];
  const before = BEFORE[direction];
  const parent = parentOf(root, target);
  if (parent && parent.split.axis === axis) {
    const { split, index } = parent;
    const half = split.ratios[index] / 2;
    split.ratios.splice(index, 1, half, half);
    split.children.splice(before ? index : index + 1, 0, fresh);
    rescale(split);
    return root;
  }
  const pair = { kind: 'split', axis, ratios: [1, 1], children: before ? [fresh, target] : [target, fresh] };
  if (!parent) return pair;
  parent.split.children[parent.index] = pair;
  return root;
}

// `target` taken out of the tree; a split left with one child gives way to it, and the ratios of the
// others are scaled back up to their number. Answers the new root (null when nothing is left).
export function removeGroup(root, target) {
  if (root === target) return null;
  const parent = parentOf(root, target);
  if (!parent) return root;
  const { split, index } = parent;
  split.children.splice(index, 1);
  split.ratios.splice(index, 1);
  if (split.children.length === 1) {
    const only = split.children[0];
    const above = parentOf(root, split);
    if (!above) return only;
    above.split.children[above.index] = only;
    return root;
  }
  rescale(split);
  return root;
}

// The ratios brought back to adding up to the number of children, keeping their proportions.
function rescale(split) {
  const sum = split.ratios.reduce((a, b) => a + b, 0);
  split.ratios = split.ratios.map((r) => (r * split.children.length) / sum);
}

// Each group's rectangle in the unit square, from the axes and ratios.
export function rects(node, box = { x: 0, y: 0, w: 1, h: 1 }, out = new Map()) {
  if (node.kind === 'group') {
    out.set(node, box);
    return out;
  }
  const total = node.ratios.reduce((a, b) => a + b, 0);
  let at = 0;
  node.children.forEach((child, i) => {
    const share = node.ratios[i] / total;
    const part = node.axis === 'row'
      ? { x: box.x + at * box.w, y: box.y, w: share * box.w, h: box.h }
      : { x: box.x, y: box.y + at * box.h, w: box.w, h: share * box.h };
    at += share;
    rects(child, part, out);
  });
  return out;
}

// The pane next to `from` in a direction: among the panes wholly on that side and overlapping it
// across, the nearest; of those, the one sharing most of its edge.
export function neighbour(root, from, direction) {
  const all = rects(root);
  const a = all.get(from);
  const eps = 1e-9;
  let best = null;
  for (const [g, b] of all) {
    if (g === from) continue;
    let gap;
    let overlap;
    if (direction === 'left' || direction === 'right') {
      gap = direction === 'left' ? a.x - (b.x + b.w) : b.x - (a.x + a.w);
      overlap = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
    } else {
      gap = direction === 'up' ? a.y - (b.y + b.h) : b.y - (a.y + a.h);
      overlap = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
    }
    if (gap < -eps || overlap <= eps) continue;
    if (!best || gap < best.gap - eps || (Math.abs(gap - best.gap) <= eps && overlap > best.overlap)) {
      best = { g, gap, overlap };
    }
  }
  return best?.g ?? null;
}

// The divider after child `i` of a split dragged to `fraction` (0 to 1) of the split's length: the
// two children beside it share their part anew, neither under `least` of an equal share; the others
// and the sum of the ratios stay.
export function resizeAt(split, i, fraction, least = 0.2) {
  const r = split.ratios;
  const total = r.reduce((a, b) => a + b, 0);
  const before = r.slice(0, i).reduce((a, b) => a + b, 0);
  const pair = r[i] + r[i + 1];
  const first = Math.min(Math.max(fraction * total - before, least), pair - least);
  if (!(first > 0) || !(pair - first > 0)) return;
  r[i] = first;
  r[i + 1] = pair - first;
}

// The next group in reading order, wrapping; null when there is only one.
export function nextGroup(root, from) {
  const all = groups(root);
  if (all.length < 2) return null;
  return all[(all.indexOf(from) + 1) % all.length];
}

// Tabs appended to a group; its active tab stays.
export function absorb(into, tabs) {
  into.tabs.push(...tabs);
  if (!into.active_tab && into.tabs.length) into.active_tab = into.tabs[0].id;
}

// The tree as the session keeps it: only the tabs `keep` accepts, groups left with none dropped
// (their splits closing up), and the path to the focused group (to the first group when it went).
export function toSession(root, focused, keep) {
  const copies = new Map();
  const copy = (node) => {
    if (node.kind === 'group') {
      const tabs = node.tabs.filter(keep).map((t) => ({ id: t.id, view: t.view, note_path: t.note_path ?? null, scroll: t.scroll ?? 0 }));
      const c = group(tabs, tabs.some((t) => t.id === node.active_tab) ? node.active_tab : tabs[0]?.id ?? null);
      copies.set(node, c);
      return c;
    }
    return { kind: 'split', axis: node.axis, ratios: [...node.ratios], children: node.children.map(copy) };
  };
  let out = copy(root);
  for (const c of groups(out)) {
    if (c.tabs.length === 0 && groups(out).length > 1) out = removeGroup(out, c);
  }
  const target = copies.get(focused);
  const path = target ? pathOf(out, target) : null;
  return { layout: out, focused_group: path ?? firstPath(out) };
}

function firstPath(node) {
  const path = [];
  while (node.kind === 'split') {
    path.push(0);
    node = node.children[0];
  }
  return path;
}
