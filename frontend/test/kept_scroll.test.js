import assert from 'node:assert/strict';
import { test } from 'node:test';

import { KeptScroll, MOST_FRAMES, STILL_FRAMES } from '../src/panes/kept_scroll.js';

// A scroller whose content grows by `grow` px a frame up to `full`, seen `frames` frames at most;
// `moves[n]` is where something else puts the scroll before frame n. Answers the frames the kept
// scroll was set on and where the scroll ends.
function run({ top, start = 1000, grow = 0, full = start, client = 500, moves = {}, frames = 200 }) {
  const kept = new KeptScroll(top);
  const dom = { scrollTop: 0, scrollHeight: start, clientHeight: client };
  const set = (to) => {
    dom.scrollTop = Math.max(0, Math.min(to, dom.scrollHeight - dom.clientHeight));
    return dom.scrollTop;
  };
  let sets = 0;
  for (let n = 0; n < frames; n++) {
    if (n in moves) dom.scrollTop = moves[n];
    const before = dom.scrollTop;
    let setHere = false;
    const going = kept.step(dom, (to) => { setHere = true; return set(to); });
    if (setHere) sets++;
    else assert.equal(dom.scrollTop, before, 'a step that gave up set the scroll');
    if (!going) break;
    dom.scrollHeight = Math.min(full, dom.scrollHeight + grow);
  }
  return { sets, scrollTop: dom.scrollTop };
}

test('a kept scroll is set until it holds, and given up where it can only fight', () => {
  const cases = [
    // Tall enough at once: one set.
    { name: 'reached at once', top: 300, want: { sets: 1, scrollTop: 300 } },
    // The note grows by 200 px a frame to 5000: set again each frame until it holds.
    { name: 'reached as the note grows', top: 3000, grow: 200, full: 5000, want: { sets: 14, scrollTop: 3000 } },
    // A note shorter than the kept scroll for good: given up once its height has held a while.
    { name: 'a note that stays short', top: 3000, want: { sets: STILL_FRAMES + 1, scrollTop: 500 } },
    // Still growing after a second: given up there.
    { name: 'still short after a second', top: 100000, grow: 10, full: 100000, want: { sets: MOST_FRAMES, scrollTop: 500 + 10 * (MOST_FRAMES - 1) } },
    // The person drags the scroll bar while the note is short: the scroll stays where they put it.
    { name: 'scrolled by the person', top: 3000, moves: { 3: 120 }, want: { sets: 3, scrollTop: 120 } },
    // Moved elsewhere while the note grew: the growth may be the editor's own doing, so it goes on.
    { name: 'moved as the note grew', top: 3000, grow: 200, full: 5000, moves: { 3: 120 }, want: { sets: 14, scrollTop: 3000 } },
  ];
  for (const c of cases) assert.deepEqual(run(c), c.want, c.name);
});
