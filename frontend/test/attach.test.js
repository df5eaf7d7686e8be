import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clipboardNeedsCore, storeClipboardImage } from '../src/editor/clipboard_hold.js';
import { dropInside, dropInsertion, takeDrop } from '../src/editor/drops.js';

// A stand-in for the core: answers per command from `replies` (a function of the arguments, or a
// value; an Error-like {message} under `fail` rejects) and records every call.
function fakeCore(replies) {
  const calls = [];
  const call = async (name, args) => {
    calls.push([name, args]);
    const reply = replies[name];
    const value = typeof reply === 'function' ? reply(args) : reply;
    if (value && value.fail) throw value.fail;
    return value;
  };
  return { call, calls };
}

test('only a paste without text and without a file is asked of the core', () => {
  const data = (items, text) => ({ items, getData: (type) => (type === 'text/plain' ? text : '') });
  const cases = [
    [data([], ''), true],
    [null, true],
    [data([{ kind: 'string', type: 'text/html' }], ''), true],
    [data([{ kind: 'string', type: 'text/plain' }], 'hello'), false],
    [data([{ kind: 'file', type: 'application/pdf' }], ''), false],
  ];
  for (const [input, expected] of cases) assert.equal(clipboardNeedsCore(input), expected, JSON.stringify(input?.items));
});

test('a clipboard image is held, then committed under the note name', async () => {
  const core = fakeCore({ hold_clipboard_image: { kind: 'image', token: 't1' }, commit_paste_hold: { rel: 'assets/Trip.png', reused: false } });
  assert.equal(await storeClipboardImage(core.call, 'v', 'Trip', () => true), 'assets/Trip.png');
  assert.deepEqual(core.calls, [
    ['hold_clipboard_image', { vaultId: 'v', invertOptimize: false }],
    ['commit_paste_hold', { vaultId: 'v', token: 't1', base: 'Trip' }],
  ]);
});

test('a hold is released, not stored, when the note changed meanwhile', async () => {
  const core = fakeCore({ hold_clipboard_image: { kind: 'image', token: 't1' }, release_paste_hold: null });
  assert.equal(await storeClipboardImage(core.call, 'v', 'Trip', () => false), null);
  assert.deepEqual(core.calls.map((c) => c[0]), ['hold_clipboard_image', 'release_paste_hold']);
  assert.deepEqual(core.calls[1][1], { token: 't1' });
});

test('a name asked for once an image is held names the commit; a cancelled one releases the hold', async () => {
  const replies = { hold_clipboard_image: { kind: 'image', token: 't1' }, commit_paste_hold: { rel: 'assets/Map.png' }, release_paste_hold: null };
  const named = fakeCore(replies);
  assert.equal(await storeClipboardImage(named.call, 'v', async () => 'Map', () => true), 'assets/Map.png');
  assert.deepEqual(named.calls[1], ['commit_paste_hold', { vaultId: 'v', token: 't1', base: 'Map' }]);
  const cancelled = fakeCore(replies);
  assert.equal(await storeClipboardImage(cancelled.call, 'v', async () => null, () => true), null);
  assert.deepEqual(cancelled.calls.map((c) => c[0]), ['hold_clipboard_image', 'release_paste_hold']);
  // No image held: nobody is asked for a name.
  let asked = false;
  const empty = fakeCore({ hold_clipboard_image: { kind: 'unavailable' } });
  assert.equal(await storeClipboardImage(empty.call, 'v', async () => { asked = true; return 'x'; }, () => true), null);
  assert.equal(asked, false);
});

test('an empty clipboard stores nothing and a refusal rejects with the core error', async () => {
  const empty = fakeCore({ hold_clipboard_image: { kind: 'unavailable' } });
  assert.equal(await storeClipboardImage(empty.call, 'v', 'Trip', () => true), null);
  assert.equal(empty.calls.length, 1);
  const refusal = { kind: 'ImageTooManyPixels', message: 'the image has more pixels than Tovel takes' };
  const refusing = fakeCore({ hold_clipboard_image: { fail: refusal } });
  await assert.rejects(storeClipboardImage(refusing.call, 'v', 'Trip', () => true), (err) => err === refusal);
});

test('a drop holds every file entry, embeds the images in order and keeps the refusals', async () => {
  const gone = { message: 'the dropped file is gone' };
  const unsupported = { message: 'not an image Tovel can read' };
  const core = fakeCore({
    hold_dropped_image: ({ index }) => [`h0`, { fail: unsupported }, null, `h3`, { fail: gone }][index],
    commit_paste_hold: ({ token }) => ({ rel: `assets/${token}.png`, reused: false }),
  });
  const drop = {
    token: 'd', x: 1, y: 2,
    files: [{ kind: 'image' }, { kind: 'other' }, { kind: 'link', url: 'https://a.example/x%20y' }, { kind: 'image' }, { kind: 'image' }],
  };
  const taken = await takeDrop(core.call, 'v', drop, 'Trip', () => true);
  assert.deepEqual(taken, {
    pieces: [{ embed: 'assets/h0.png' }, { link: 'https://a.example/x%20y' }, { embed: 'assets/h3.png' }],
    refused: [unsupported, gone],
    stopped: false,
  });
  assert.deepEqual(core.calls.filter((c) => c[0] === 'hold_dropped_image').map((c) => c[1]),
    [0, 1, 3, 4].map((index) => ({ vaultId: 'v', token: 'd', index, invertOptimize: false })));
});

test('a drop whose note closed meanwhile releases its hold and inserts nothing', async () => {
  const core = fakeCore({ hold_dropped_image: 'h0', release_paste_hold: null });
  const taken = await takeDrop(core.call, 'v', { token: 'd', files: [{ kind: 'image' }, { kind: 'image' }] }, 'Trip', () => false);
  assert.deepEqual(taken, { pieces: [], refused: [], stopped: true });
  assert.deepEqual(core.calls.map((c) => c[0]), ['hold_dropped_image', 'release_paste_hold']);
});

test('dropped pieces land one a line, on lines of their own', () => {
  const pieces = [{ embed: 'assets/a.png' }, { link: 'https://x.example' }];
  const cases = [
    ['', '', '![[assets/a.png]]\nhttps://x.example'],
    ['text', '', '\n![[assets/a.png]]\nhttps://x.example'],
    ['x', 'y', '\n![[assets/a.png]]\nhttps://x.example\n'],
    ['\n', '\n', '![[assets/a.png]]\nhttps://x.example'],
  ];
  for (const [before, after, expected] of cases) assert.equal(dropInsertion(pieces, before, after), expected, `${before}|${after}`);
  assert.equal(dropInsertion([], 'x', 'y'), '');
});

test('the drop point counts only inside the editor', () => {
  const rect = { left: 10, top: 20, right: 110, bottom: 220 };
  const cases = [[10, 20, true], [109, 219, true], [110, 50, false], [50, 19, false], [null, 50, false], [50, null, false]];
  for (const [x, y, expected] of cases) assert.equal(dropInside(x, y, rect), expected, `${x},${y}`);
});
