import assert from 'node:assert/strict';
import { test } from 'node:test';

import { audioEmbedTarget, clock } from '../src/editor/audio_text.js';

test('a line that is one recording embed names the recording', () => {
  const cases = [
    ['![[assets/voice-20260301-091500.ogg]]', 'assets/voice-20260301-091500.ogg'],
    ['![[clip.OGG]]', 'clip.OGG'],
    ['![[assets/a.opus]] ^b2', 'assets/a.opus'],
    ['![[clip.ogg#^a1]]', null],
    ['See ![[clip.ogg]]', null],
    ['![[note]]', null],
    ['[[clip.ogg]]', null],
    ['![[a|b.ogg]]', null],
  ];
  for (const [line, expected] of cases) assert.equal(audioEmbedTarget(line), expected, line);
});

test('positions read as clock times', () => {
  assert.equal(clock(0), '0:00');
  assert.equal(clock(83_500), '1:23');
  assert.equal(clock(3_723_000), '1:02:03');
  assert.equal(clock(-5), '0:00');
});
