import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  fromSession, group, groups, MAX_PANES, neighbour, nextGroup, pathOf, removeGroup, resizeAt, splitBeside, splitRefusal, toSession,
} from '../src/panes/layout.js';

const tab = (id, view = 'editor') => ({ id, view, note_path: view === 'editor' ? `${id}.md` : null, scroll: 0 });
const ids = (root) => groups(root).map((g) => g.tabs.map((t) => t.id).join('+'));
// A compact picture of the tree: row(a, col(b, c)) with the ratios after a colon when not all 1.
function shape(node) {
  if (node.kind === 'group') return node.tabs.map((t) => t.id).join('+');
  const ratios = node.ratios.every((r) => r === 1) ? '' : `:${node.ratios.join(',')}`;
  return `${node.axis}${ratios}(${node.children.map(shape).join(', ')})`;
}

test('splitting beside a pane nests a new split or joins the one of the same axis', () => {
  const table = [
    // [splits as [tab of the pane split, new tab, direction]], resulting shape
    [[['a', 'b', 'right']], 'row(a, b)'],
    [[['a', 'b', 'left']], 'row(b, a)'],
    [[['a', 'b', 'down']], 'col(a, b)'],
    [[['a', 'b', 'right'], ['a', 'c', 'right']], 'row:0.75,0.75,1.5(a, c, b)'],
    [[['a', 'b', 'right'], ['b', 'c', 'down']], 'row(a, col(b, c))'],
    [[['a', 'b', 'right'], ['b', 'c', 'up']], 'row(a, col(c, b))'],
  ];
  for (const [steps, expected] of table) {
    let root = group([tab('a')]);
    for (const [at, fresh, direction] of steps) {
      const target = groups(root).find((g) => g.tabs[0].id === at);
      assert.equal(splitRefusal(root, target, direction), null);
      root = splitBeside(root, target, group([tab(fresh)]), direction);
    }
    assert.equal(shape(root), expected, JSON.stringify(steps));
    for (const split of [root].filter((n) => n.kind === 'split')) {
      assert.equal(split.ratios.reduce((x, y) => x + y, 0), split.children.length);
    }
  }
});

test('the pane count and the split depth limits refuse a split, with the reason', () => {
  let root = group([tab('p0')]);
  for (let i = 1; i < MAX_PANES; i += 1) root = splitBeside(root, groups(root)[0], group([tab(`p${i}`)]), 'right');
  assert.equal(groups(root).length, MAX_PANES);
  assert.match(splitRefusal(root, groups(root)[0], 'down'), /at most 12 panes/);

  // Alternating axes nest one split deeper each time: the fifth level is refused.
  let deep = group([tab('d0')]);
  let last = deep;
  const directions = ['right', 'down', 'right', 'down'];
  directions.forEach((direction, i) => {
    const fresh = group([tab(`d${i + 1}`)]);
    deep = splitBeside(deep, last, fresh, direction);
    last = fresh;
  });
  assert.equal(pathOf(deep, last).length, 4);
  assert.match(splitRefusal(deep, last, 'right'), /4 deep/);
  // Along the axis of its own split the pane still splits: no deeper split is made.
  assert.equal(splitRefusal(deep, last, 'down'), null);
});

test('removing a pane closes its split up and keeps the ratios adding up', () => {
  const build = () => fromSession({
    kind: 'split', axis: 'row', ratios: [0.5, 1.5], children: [
      { kind: 'group', tabs: [tab('a')], active_tab: 'a' },
      { kind: 'split', axis: 'col', ratios: [1, 1], children: [
        { kind: 'group', tabs: [tab('b')], active_tab: 'b' },
        { kind: 'group', tabs: [tab('c')], active_tab: 'c' }] }] });
  const table = [['a', 'col(b, c)'], ['b', 'row:0.5,1.5(a, c)'], ['c', 'row:0.5,1.5(a, b)']];
  for (const [gone, expected] of table) {
    const root = build();
    assert.equal(shape(removeGroup(root, groups(root).find((g) => g.tabs[0].id === gone))), expected);
  }
  const three = fromSession({ kind: 'split', axis: 'row', ratios: [1, 1, 1], children: ['a', 'b', 'c'].map((id) => ({ kind: 'group', tabs: [tab(id)] })) });
  assert.deepEqual(removeGroup(three, groups(three)[1]).ratios, [1, 1]);
});

test('the neighbour in each direction follows the drawn places of the panes', () => {
  // a | b over c, with d under all of them.
  const root = fromSession({
    kind: 'split', axis: 'col', ratios: [1, 1], children: [
      { kind: 'split', axis: 'row', ratios: [1, 1], children: [
        { kind: 'group', tabs: [tab('a')] },
        { kind: 'split', axis: 'col', ratios: [1, 1], children: [{ kind: 'group', tabs: [tab('b')] }, { kind: 'group', tabs: [tab('c')] }] }] },
      { kind: 'group', tabs: [tab('d')] }] });
  const by = (id) => groups(root).find((g) => g.tabs[0].id === id);
  const table = [
    ['a', 'right', 'b'], ['a', 'down', 'd'], ['a', 'left', null], ['a', 'up', null],
    ['b', 'left', 'a'], ['b', 'down', 'c'], ['c', 'up', 'b'], ['c', 'left', 'a'], ['c', 'down', 'd'],
    ['d', 'up', 'a'], ['d', 'right', null],
  ];
  for (const [from, direction, expected] of table) {
    assert.equal(neighbour(root, by(from), direction)?.tabs[0].id ?? null, expected, `${from} ${direction}`);
  }
  assert.deepEqual(['a', 'b', 'c', 'd'].map((id) => nextGroup(root, by(id)).tabs[0].id), ['b', 'c', 'd', 'a']);
  assert.equal(nextGroup(group([tab('x')]), null), null);
});

test('the session keeps the kept tabs only, drops panes left empty and finds the focused path', () => {
  const root = fromSession({
    kind: 'split', axis: 'row', ratios: [1, 1, 1], children: [
      { kind: 'group', tabs: [tab('a'), tab('graph', 'graph')], active_tab: 'graph' },
      { kind: 'group', tabs: [tab('settings', 'settings')] },
      { kind: 'group', tabs: [tab('c'), tab('tasks', 'tasks')], active_tab: 'tasks' }] });
  const keep = (t) => t.view === 'editor' || t.view === 'tasks';
  const table = [
    // focused group (by index), expected focused path
    [0, [0]], [1, [0]], [2, [1]],
  ];
  for (const [focused, path] of table) {
    const { layout, focused_group: got } = toSession(root, groups(root)[focused], keep);
    assert.deepEqual(ids(layout), ['a', 'c+tasks']);
    assert.equal(groups(layout)[0].active_tab, 'a');
    assert.equal(groups(layout)[1].active_tab, 'tasks');
    assert.deepEqual(got, path);
  }
  // The tree in memory is untouched.
  assert.deepEqual(ids(root), ['a+graph', 'settings', 'c+tasks']);
});

test('dragging a divider shares the two panes beside it anew and keeps the sum', () => {
  const table = [
    // ratios, divider, fraction, expected
    [[1, 1], 0, 0.25, [0.5, 1.5]],
    [[1, 1], 0, 0, [0.2, 1.8]],
    [[1, 1], 0, 1, [1.8, 0.2]],
    [[1, 1, 1], 1, 0.5, [1, 0.5, 1.5]],
    [[0.5, 1.5, 1], 0, 0.5, [1.5, 0.5, 1]],
  ];
  for (const [ratios, i, fraction, expected] of table) {
    const split = { kind: 'split', axis: 'row', ratios: [...ratios], children: ratios.map(() => group()) };
    resizeAt(split, i, fraction);
    assert.deepEqual(split.ratios.map((r) => Math.round(r * 1e9) / 1e9), expected, `${ratios} ${i} ${fraction}`);
    assert.ok(Math.abs(split.ratios.reduce((a, b) => a + b, 0) - ratios.length) < 1e-9);
  }
});
