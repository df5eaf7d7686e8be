import assert from 'node:assert/strict';
import { test } from 'node:test';

import { layoutGraph, nodeAt } from '../src/graph/layout.js';

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);

test('linked nodes end closer together than unlinked ones, inside the frame', () => {
  // Two triangles joined by nothing.
  const nodes = Array.from({ length: 6 }, (_, idx) => ({ idx }));
  const edges = [[0, 1], [1, 2], [2, 0], [3, 4], [4, 5], [5, 3]].map(([source, target]) => ({ source, target, weight: 1 }));
  const pos = layoutGraph(nodes, edges, { size: 1000 });
  for (const p of pos) {
    assert.ok(Number.isFinite(p.x) && Number.isFinite(p.y));
    assert.ok(Math.abs(p.x) <= 500 && Math.abs(p.y) <= 500);
  }
  const within = [dist(pos[0], pos[1]), dist(pos[1], pos[2]), dist(pos[3], pos[4])];
  const across = [dist(pos[0], pos[3]), dist(pos[1], pos[4]), dist(pos[2], pos[5])];
  assert.ok(Math.max(...within) < Math.min(...across), JSON.stringify({ within, across }));
});

test('the layout is the same every time, and copes with no, one and coinciding nodes', () => {
  const nodes = Array.from({ length: 30 }, (_, idx) => ({ idx }));
  const edges = nodes.slice(1).map((_, i) => ({ source: 0, target: i + 1, weight: 1 }));
  assert.deepEqual(layoutGraph(nodes, edges), layoutGraph(nodes, edges));
  assert.deepEqual(layoutGraph([], []), []);
  assert.deepEqual(layoutGraph([{ idx: 0 }], []), [{ x: 0, y: 0 }]);
  const self = layoutGraph([{ idx: 0 }, { idx: 1 }], [{ source: 0, target: 0, weight: 1 }, { source: 0, target: 7, weight: 1 }]);
  assert.ok(self.every((p) => Number.isFinite(p.x)));
});

test('a point finds the nearest node within reach only', () => {
  const pos = [{ x: 0, y: 0 }, { x: 10, y: 0 }];
  assert.equal(nodeAt(pos, 8, 1, 5), 1);
  assert.equal(nodeAt(pos, 1, 1, 5), 0);
  assert.equal(nodeAt(pos, 50, 50, 5), -1);
});
