import assert from 'node:assert/strict';
import { test } from 'node:test';

import { listsPath, namesPage, pageNames, samePageNames } from '../src/editor/page_names.js';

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

test('two listings are the same when they tell every link apart alike, whatever their order', () => {
  const seeds = { rel_path: 'Seeds.md', title: 'Seeds' };
  const beans = { rel_path: 'garden/Beans.md', title: 'Beans' };
  const cases = [
    ['the same pages', [seeds, beans], [seeds, beans], true],
    ['in another order', [seeds, beans], [beans, seeds], true],
    ['the title only cased otherwise', [seeds], [{ rel_path: 'Seeds.md', title: 'SEEDS ' }], true],
    ['a page added', [seeds], [seeds, beans], false],
    ['a page gone', [seeds, beans], [beans], false],
    ['a page renamed', [seeds], [{ rel_path: 'Seeds.md', title: 'Sprouts' }], false],
    ['a page moved', [beans], [{ rel_path: 'Beans.md', title: 'Beans' }], false],
    ['an empty vault and one page', [], [seeds], false],
    ['two empty vaults', [], [], true],
  ];
  for (const [what, a, b, expected] of cases) {
    assert.equal(samePageNames(pageNames(a), pageNames(b)), expected, what);
    assert.equal(samePageNames(pageNames(b), pageNames(a)), expected, `${what}, the other way`);
  }
  // No listing (it failed, or none was asked yet) is the same only as no listing.
  assert.equal(samePageNames(null, null), true);
  assert.equal(samePageNames(null, pageNames([])), false);
  assert.equal(samePageNames(pageNames([seeds]), null), false);
});
