// A force layout for the vault graph: linked nodes pull together, all nodes push apart, and the
// whole cools down over a fixed number of rounds. Deterministic: the same graph lays out the same
// way, so the picture does not jump between openings.

// nodes: [{idx}], edges: [{source, target, weight}] (indices into nodes). Gives [{x, y}] in a
// square of side `size` centred on 0.
export function layoutGraph(nodes, edges, { size = 1000, rounds } = {}) {
  const n = nodes.length;
  if (n === 0) return [];
  const pos = nodes.map((_, i) => {
    // A sunflower spiral: even spread with no randomness.
    const r = (size / 2) * Math.sqrt((i + 0.5) / n);
    const a = i * 2.399963229728653;
    return { x: r * Math.cos(a), y: r * Math.sin(a) };
  });
  if (n === 1) return [{ x: 0, y: 0 }];
  const k = size / Math.sqrt(n); // the distance a node would like to keep
  const total = rounds ?? Math.max(15, Math.min(150, Math.floor(2_000_000 / (n * n))));
  const dx = new Float64Array(n);
  const dy = new Float64Array(n);
  let temperature = size / 10;
  for (let round = 0; round < total; round++) {
    dx.fill(0);
    dy.fill(0);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        let vx = pos[i].x - pos[j].x;
        let vy = pos[i].y - pos[j].y;
        let d2 = vx * vx + vy * vy;
        if (d2 < 1e-6) { vx = 0.01 * (i - j); vy = 0.01; d2 = vx * vx + vy * vy; }
        const f = (k * k) / d2;
        dx[i] += vx * f; dy[i] += vy * f;
        dx[j] -= vx * f; dy[j] -= vy * f;
      }
    }
    for (const e of edges) {
      const a = pos[e.source];
      const b = pos[e.target];
      if (!a || !b || e.source === e.target) continue;
      const vx = a.x - b.x;
      const vy = a.y - b.y;
      const d = Math.sqrt(vx * vx + vy * vy) || 0.01;
      const f = (d / k) * Math.min(3, e.weight || 1);
      dx[e.source] -= vx * f; dy[e.source] -= vy * f;
      dx[e.target] += vx * f; dy[e.target] += vy * f;
    }
    for (let i = 0; i < n; i++) {
      // A gentle pull to the middle keeps unlinked nodes from drifting off.
      dx[i] -= pos[i].x * 0.01;
      dy[i] -= pos[i].y * 0.01;
      const len = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]) || 1;
      const step = Math.min(len, temperature);
      pos[i].x = Math.max(-size / 2, Math.min(size / 2, pos[i].x + (dx[i] / len) * step));
      pos[i].y = Math.max(-size / 2, Math.min(size / 2, pos[i].y + (dy[i] / len) * step));
    }
    temperature *= 0.95;
  }
  return pos;
}

// The node under a point, within `radius`, or -1.
export function nodeAt(positions, x, y, radius) {
  let best = -1;
  let bestD = radius * radius;
  positions.forEach((p, i) => {
    const d = (p.x - x) ** 2 + (p.y - y) ** 2;
    if (d <= bestD) { best = i; bestD = d; }
  });
  return best;
}
