import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chordFromEvent, commandForEvent, parseStroke, strokeMatches, strokesByCommand } from '../src/keys/chords.js';

const ev = (key, mods = {}, code = '') => ({ key, code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

test('chord texts match the key presses they name', () => {
  const cases = [
    ['mod+k', ev('k', { ctrlKey: true }), true],
    ['mod+k', ev('K', { ctrlKey: true, shiftKey: true }), false],
    ['mod+shift+z', ev('Z', { ctrlKey: true, shiftKey: true }), true],
    ['mod+shift+z', ev('z', { ctrlKey: true }), false],
    ['mod+k', ev('k'), false],
    ['mod+k', ev('k', { ctrlKey: true, altKey: true }), false],
    ['alt+up', ev('ArrowUp', { altKey: true }), true],
    ['mod+enter', ev('Enter', { ctrlKey: true }), true],
    ['mod+[comma]', ev(';', { ctrlKey: true }, 'Comma'), true],
    ['mod+[comma]', ev(',', { ctrlKey: true }, 'Period'), false],
    ['mod+[backslash]', ev('\\', { ctrlKey: true }, 'Backslash'), true],
    ['mod+[backslash]', ev('|', { ctrlKey: true, shiftKey: true }, 'Backslash'), false],
    ['mod+shift+[backslash]', ev('|', { ctrlKey: true, shiftKey: true }, 'Backslash'), true],
    ['mod+shift+[backslash]', ev('\\', { ctrlKey: true }, 'Backslash'), false],
    ['mod+/', ev('/', { ctrlKey: true }), true],
    ['mod+?', ev('?', { ctrlKey: true, shiftKey: true }), true],
    ['f2', ev('F2'), true],
    ['mod++', ev('+', { ctrlKey: true, shiftKey: true }), true],
  ];
  for (const [chord, event, expected] of cases) {
    assert.equal(strokeMatches(parseStroke(chord), event), expected, `${chord} vs ${JSON.stringify(event)}`);
  }
});

test('texts that are not one stroke are not matched', () => {
  for (const text of ['', 'mod+', 'mod+mod+k', 'hyper+k', 'mod+k mod+s', 'mod+unknownkey']) {
    assert.equal(parseStroke(text), null, text);
  }
});

test('a recorded key press reads back as the same stroke', () => {
  const presses = [
    ev('k', { ctrlKey: true }),
    ev('Z', { ctrlKey: true, shiftKey: true }),
    ev('ArrowLeft', { altKey: true }),
    ev('F5'),
    ev('?', { ctrlKey: true, shiftKey: true }),
  ];
  for (const press of presses) {
    const text = chordFromEvent(press);
    assert.ok(text, JSON.stringify(press));
    assert.ok(strokeMatches(parseStroke(text), press), text);
  }
  assert.equal(chordFromEvent(ev('Control', { ctrlKey: true })), null);
  assert.equal(chordFromEvent(ev('Shift', { shiftKey: true })), null);
});

test('the listing decides which command a press runs', () => {
  const listing = {
    groups: [
      { commands: [{ command: 'app.palette', chords: [{ chord: 'mod+k' }, { chord: 'mod+p' }] }] },
      { commands: [{ command: 'app.journal', chords: [{ chord: 'mod+j' }] }, { command: 'app.tags', chords: [{ chord: 'mod+p' }] }] },
    ],
  };
  const strokes = strokesByCommand(listing);
  assert.equal(commandForEvent(strokes, ev('p', { ctrlKey: true })), 'app.palette');
  assert.equal(commandForEvent(strokes, ev('j', { ctrlKey: true })), 'app.journal');
  assert.equal(commandForEvent(strokes, ev('p', { ctrlKey: true }), new Set(['app.tags'])), 'app.tags');
  assert.equal(commandForEvent(strokes, ev('q', { ctrlKey: true })), null);
});
