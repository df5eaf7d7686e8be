import assert from 'node:assert/strict';
import { test } from 'node:test';

import { listsPath, namesPage, pageNames } from '../src/editor/page_names.js';

test('a link names a page by title, or by path when it holds a "/", ignoring case and blanks', () => {
  const names = pageNames([
    { rel_path: 'Seeds.md', title: 'Seeds' },
    { rel_path: 'garden/Beans.md', title: 'Beans' },
    { rel_path: 'Ärger.md', title: 'Ärger' },
  ]);
  const cases = [
    ['Seeds', true],
    [' seeds ', true],
    ['Beans', true],
    ['garden/beans', true],
    ['Garden/Beans.md', false], // a path names its page without ".md"
    ['beans/garden', false],
    ['Seeds.md', false], // a title is not a file name
    ['ärger', true],
    ['Nowhere', false],
  ];
  for (const [target, expected] of cases) assert.equal(namesPage(names, target), expected, target);
  assert.equal(listsPath(names, 'garden/Beans.md'), true);
  assert.equal(listsPath(names, 'Beans.md'), false);
});
