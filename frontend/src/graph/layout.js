// The vault graph's layout: a force simulation (d3-force) run to rest before anything is drawn —
// links pull their ends together, every node pushes the others away, a weak pull to the middle
// keeps unlinked nodes near the rest, and nodes keep clear of each other. Nothing bounds the
// layout; the view fits it to the canvas. d3-force starts from a fixed spiral and a seeded random
// source, so the same graph lays out the same way and the picture does not jump between openings.
import { forceCollide, forceLink, forceManyBody, forceSimulation, forceX, forceY } from 'd3-force';

// The gap a link would like to keep between its ends, in layout units.
export const LINK_DISTANCE = 40;

// nodes: [{…}], edges: [{source, target, weight}] (indices into nodes). Gives [{x, y}] in layout
// units around 0; links that name no node, or a node itself, are left out.
export function layoutGraph(nodes, edges, { ticks } = {}) {
  const n = nodes.length;
  if (n === 0) return [];
  const sim = nodes.map((_, index) => ({ index }));
  const links = edges
    .filter((e) => e.source !== e.target && sim[e.source] && sim[e.target])
    .map((e) => ({ source: e.source, target: e.target, weight: Math.min(3, e.weight || 1) }));
  const simulation = forceSimulation(sim)
    .force('charge', forceManyBody().strength(-80).distanceMax(LINK_DISTANCE * 12))
    .force('link', forceLink(links).distance(LINK_DISTANCE).strength((l) => 0.3 * l.weight))
    .force('x', forceX(0).strength(0.06))
    .force('y', forceY(0).strength(0.06))
    .force('collide', forceCollide(LINK_DISTANCE / 4))
    .stop();
  // The simulation's own cooling takes 300 rounds; big vaults take fewer so the view opens quickly.
  simulation.tick(ticks ?? (n > 2000 ? 120 : 300));
  return sim.map((p) => ({ x: p.x, y: p.y }));
}

// The zoom that shows every node inside a canvas of `width` × `height` with `margin` on each
// side: {k, x, y}, a screen point being (x + k·px, y + k·py). Never enlarges past `maxScale`, so
// two nodes do not fill the canvas.
export function fitTransform(positions, width, height, { margin = 24, maxScale = 2 } = {}) {
  if (positions.length === 0) return { k: 1, x: width / 2, y: height / 2 };
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const p of positions) {
    x0 = Math.min(x0, p.x); x1 = Math.max(x1, p.x);
    y0 = Math.min(y0, p.y); y1 = Math.max(y1, p.y);
  }
  const room = (size) => Math.max(1, size - 2 * margin);
  const k = Math.min(maxScale, room(width) / Math.max(x1 - x0, 1e-9), room(height) / Math.max(y1 - y0, 1e-9));
  return { k, x: width / 2 - k * (x0 + x1) / 2, y: height / 2 - k * (y0 + y1) / 2 };
}

// The node under a point, within `radius`, or -1 (all in layout units).
export function nodeAt(positions, x, y, radius) {
  let best = -1;
  let bestD = radius * radius;
  positions.forEach((p, i) => {
    const d = (p.x - x) ** 2 + (p.y - y) ** 2;
    if (d <= bestD) { best = i; bestD = d; }
  });
  return best;
}
