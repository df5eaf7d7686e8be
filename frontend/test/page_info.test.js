import assert from 'node:assert/strict';
import { test } from 'node:test';
import { headingsOf, propertiesOf } from '../src/panes/page_info.js';

test('the front matter gives the properties in order', () => {
  const table = [
    ['---\ntitle: "Garden plan"\nmode: outliner\ntags:\n  - garden\n  - spring\n---\n# Body\n',
      [['title', 'Garden plan'], ['mode', 'outliner'], ['tags', 'garden, spring']]],
    ['# No front matter\nkey: value\n', []],
    ['---\n---\ntext', []],
    ["---\naliases: ['G']\n# a comment\n---\n", [['aliases', "['G']"]]],
  ];
  for (const [text, expected] of table) assert.deepEqual(propertiesOf(text), expected, text);
});

test('the outline lists the headings outside code and front matter, at their offsets', () => {
  const text = '---\ntitle: # not a heading\n---\n# One\n\ntext\n```\n# in code\n```\n## Two ##\n#nospace\n   ### Three\n';
  assert.deepEqual(headingsOf(text).map(({ level, text: t }) => [level, t]), [[1, 'One'], [2, 'Two'], [3, 'Three']]);
  for (const h of headingsOf(text)) assert.ok(text.slice(h.from).trimStart().startsWith('#'.repeat(h.level) + ' '), h.text);
  // An unclosed fence hides everything after it; a longer closing fence closes it.
  assert.deepEqual(headingsOf('```\n# a\n').length, 0);
  assert.deepEqual(headingsOf('~~~\n# a\n~~~~\n# b\n').map((h) => h.text), ['b']);
});
