import assert from 'node:assert/strict';
import { test } from 'node:test';

// The bridge posts to the core with fetch; here a fake core keeps the session and counts the writes.
const calls = [];
let stored = null;
let failWrites = false;
globalThis.window = {};
globalThis.fetch = async (url, { body }) => {
  const name = decodeURIComponent(url.split('/').pop());
  calls.push(name);
  const args = JSON.parse(body);
  let status = 200;
  let value = null;
  if (name === 'get_workspace_session') value = stored;
  else if (name === 'set_workspace_session' && failWrites) { status = 400; value = 'the disk is full'; }
  else if (name === 'set_workspace_session') stored = args.session;
  return {
    ok: status === 200,
    headers: { get: () => 'application/json' },
    text: async () => JSON.stringify(value),
  };
};
console.warn = () => {};
const { Workspace, sortedJson } = await import('../src/session.js');

const onDisk = {
  version: 3,
  active_vault_id: 'v1',
  vaults: {
    v1: {
      // The core's own key order, unlike the one the page builds.
      now_strip_collapsed: true,
      now_strip_open: false,
      expanded: ['Projects'],
      recent: ['Small.md', 'Old.md'],
      focused_group: [],
      layout: { active_tab: 'main', tabs: [{ scroll: 0, note_path: 'Small.md', view: 'editor', id: 'main' }], kind: 'group' },
    },
  },
};

test('equal sessions give the same text whatever their key order; arrays keep theirs', () => {
  assert.equal(sortedJson({ b: 1, a: { d: [2, 1], c: null } }), sortedJson({ a: { c: null, d: [2, 1] }, b: 1 }));
  assert.notEqual(sortedJson({ a: [1, 2] }), sortedJson({ a: [2, 1] }));
});

// The pane's group with one note tab, as the tab strip gives it.
const oneTab = (path) => ({ kind: 'group', tabs: [{ id: 'main', view: 'editor', note_path: path, scroll: 0 }], active_tab: 'main' });

test('saving what the file holds writes nothing; a change, or a save that failed, is written', async () => {
  stored = structuredClone(onDisk);
  const workspace = new Workspace();
  await workspace.load();
  calls.length = 0;

  await workspace.save('v1', oneTab('Small.md'), new Set(['Projects']));
  assert.deepEqual(calls, [], 'reopening the last note rewrote the same session');

  await workspace.save('v1', oneTab('Other.md'), new Set(['Projects']));
  assert.deepEqual(calls, ['set_workspace_session']);
  assert.deepEqual(stored.vaults.v1.recent, ['Other.md', 'Small.md', 'Old.md']);
  await workspace.save('v1', oneTab('Other.md'), new Set(['Projects']));
  assert.deepEqual(calls, ['set_workspace_session'], 'the session just written was written again');

  calls.length = 0;
  failWrites = true;
  await workspace.save('v1', oneTab('Small.md'), new Set(['Projects']));
  failWrites = false;
  await workspace.save('v1', oneTab('Small.md'), new Set(['Projects']));
  assert.deepEqual(calls, ['set_workspace_session', 'set_workspace_session'], 'a failed write was not tried again');
  assert.equal(stored.vaults.v1.layout.tabs[0].note_path, 'Small.md');
});
