import assert from 'node:assert/strict';
import { test } from 'node:test';
import { headingsOf, outlineOf, propertiesOf } from '../src/panes/page_info.js';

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

test('the outline read line by line keeps the first headings, counts them all and ends the front matter', () => {
  const table = [
    // [text, limit, headings shown, total, the text up to the front matter's end]
    ['---\ntitle: x\n---\n# A\n## B\n', 1, ['A'], 2, '---\ntitle: x\n---\n'],
    ['---\ntitle: x\n---', Infinity, [], 0, '---\ntitle: x\n---'],
    // Never closed, or empty: no front matter, its lines read as text.
    ['---\n# A\n', Infinity, ['A'], 1, ''],
    ['---\n---\n# A', Infinity, ['A'], 1, ''],
    ['# A\n---\nk: v\n---\n# B', 0, [], 2, ''],
    ['```\n# in code\n```\n# After', Infinity, ['After'], 1, ''],
  ];
  for (const [text, limit, shown, total, front] of table) {
    const outline = outlineOf(text.split('\n'), limit);
    assert.deepEqual(outline.headings.map((h) => h.text), shown, text);
    assert.equal(outline.total, total, text);
    assert.equal(text.slice(0, outline.frontEnd), front, text);
    // The properties read from the front matter alone are the ones read from the whole text.
    assert.deepEqual(propertiesOf(text.slice(0, outline.frontEnd)), propertiesOf(text), text);
    for (const h of outline.headings) assert.ok(text.slice(h.from).trimStart().startsWith('#'), text);
  }
});
