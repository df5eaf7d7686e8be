import assert from 'node:assert/strict';
import { test } from 'node:test';

import { viewToLeave } from '../src/palette/view_focus.js';

// Views as the page has them: shown or hidden, holding some elements.
const view = (hidden, ...inside) => ({ hidden, contains: (el) => inside.includes(el) });
const key = (k, more = {}) => ({ key: k, defaultPrevented: false, ctrlKey: false, altKey: false, metaKey: false, ...more });

test('Escape leaves the view holding focus, or the shown one when focus is on the page body', () => {
  const body = { name: 'body' };
  const button = { name: 'tasks button' };
  const editor = { name: 'editor' };
  const tags = view(true);
  const tasks = view(false, button);
  globalThis.document = { body, activeElement: null };
  const cases = [
    ['in the view', button, key('Escape'), tasks],
    ['on the body', body, key('Escape'), tasks],
    ['in the editor', editor, key('Escape'), null],
    ['handled inside already', button, key('Escape', { defaultPrevented: true }), null],
    ['with a modifier', button, key('Escape', { ctrlKey: true }), null],
    ['another key', button, key('Enter'), null],
  ];
  for (const [name, active, event, expected] of cases) {
    document.activeElement = active;
    assert.equal(viewToLeave(event, [tags, tasks]), expected, name);
  }
  document.activeElement = body;
  assert.equal(viewToLeave(key('Escape'), [tags, view(true)]), null, 'no view shown');
  delete globalThis.document;
});
