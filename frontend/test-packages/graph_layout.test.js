import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fitTransform, layoutGraph, LINK_DISTANCE, nodeAt } from '../src/graph/layout.js';

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const link = ([source, target]) => ({ source, target, weight: 1 });

test('linked nodes end closer together than unlinked ones, and lone nodes stay near the rest', () => {
  // Two triangles joined by nothing, and four notes with no links at all.
  const nodes = Array.from({ length: 10 }, () => ({}));
  const pos = layoutGraph(nodes, [[0, 1], [1, 2], [2, 0], [3, 4], [4, 5], [5, 3]].map(link));
  assert.ok(pos.every((p) => Number.isFinite(p.x) && Number.isFinite(p.y)));
  const within = [dist(pos[0], pos[1]), dist(pos[1], pos[2]), dist(pos[3], pos[4])];
  const across = [dist(pos[0], pos[3]), dist(pos[1], pos[4]), dist(pos[2], pos[5])];
  assert.ok(Math.max(...within) < Math.min(...across), JSON.stringify({ within, across }));
  // No node is thrown out to an edge: every one lies within a few link lengths of the middle,
  // and no two share a place.
  for (const p of pos) assert.ok(Math.hypot(p.x, p.y) < LINK_DISTANCE * 6, JSON.stringify(p));
  for (let i = 0; i < pos.length; i++) {
    for (let j = i + 1; j < pos.length; j++) assert.ok(dist(pos[i], pos[j]) > LINK_DISTANCE / 4, `${i} and ${j} overlap`);
  }
});

test('the layout is the same every time, and copes with no, one, self and dangling links', () => {
  const nodes = Array.from({ length: 30 }, () => ({}));
  const star = nodes.slice(1).map((_, i) => link([0, i + 1]));
  assert.deepEqual(layoutGraph(nodes, star), layoutGraph(nodes, star));
  assert.deepEqual(layoutGraph([], []), []);
  assert.equal(layoutGraph([{}], []).length, 1);
  const odd = layoutGraph([{}, {}], [link([0, 0]), link([0, 7])]);
  assert.ok(odd.every((p) => Number.isFinite(p.x) && Number.isFinite(p.y)));
});

test('the fitted zoom shows every node inside the canvas, centred, and never enlarges past its cap', () => {
  const cases = [
    { pos: [{ x: -100, y: -50 }, { x: 300, y: 50 }, { x: 0, y: 10 }], w: 900, h: 640 },
    { pos: [{ x: 5, y: 5 }], w: 400, h: 300 },
    { pos: [{ x: 0, y: -400 }, { x: 1, y: 400 }], w: 300, h: 900 },
  ];
  for (const { pos, w, h } of cases) {
    const t = fitTransform(pos, w, h, { margin: 20, maxScale: 2 });
    assert.ok(t.k > 0 && t.k <= 2);
    const screen = pos.map((p) => ({ x: t.x + t.k * p.x, y: t.y + t.k * p.y }));
    for (const s of screen) assert.ok(s.x >= 20 - 1e-9 && s.x <= w - 20 + 1e-9 && s.y >= 20 - 1e-9 && s.y <= h - 20 + 1e-9, JSON.stringify(s));
    const xs = screen.map((s) => s.x);
    const ys = screen.map((s) => s.y);
    assert.ok(Math.abs((Math.min(...xs) + Math.max(...xs)) / 2 - w / 2) < 1e-6);
    assert.ok(Math.abs((Math.min(...ys) + Math.max(...ys)) / 2 - h / 2) < 1e-6);
  }
  assert.deepEqual(fitTransform([], 100, 80), { k: 1, x: 50, y: 40 });
});

test('a point finds the nearest node within reach only', () => {
  const pos = [{ x: 0, y: 0 }, { x: 10, y: 0 }];
  assert.equal(nodeAt(pos, 8, 1, 5), 1);
  assert.equal(nodeAt(pos, 1, 1, 5), 0);
  assert.equal(nodeAt(pos, 50, 50, 5), -1);
});
