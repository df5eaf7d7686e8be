import assert from 'node:assert/strict';
import { test } from 'node:test';

import { changesListing } from '../src/tree/listing_change.js';

test('the tree lists the vault again unless only notes it lists changed', () => {
  const listed = [{ rel_path: 'Plan.md', name: 'Plan' }, { rel_path: 'garden/Beans.md', name: 'Beans' }];
  const paths = (fields) => ({ kind: 'paths', markdown: [], assets: [], removed: [], renamed: [], ...fields });
  const cases = [
    ['a listed note saved', paths({ markdown: ['Plan.md'] }), false],
    ['two listed notes changed', paths({ markdown: ['Plan.md', 'garden/Beans.md'] }), false],
    ['a note made', paths({ markdown: ['Seeds.md'] }), true],
    ['a listed and a new note', paths({ markdown: ['Plan.md', 'garden/Seeds.md'] }), true],
    ['a path told apart by case only', paths({ markdown: ['plan.md'] }), true],
    ['a note deleted', paths({ removed: ['Plan.md'] }), true],
    ['a note saved and another deleted', paths({ markdown: ['Plan.md'], removed: ['garden/Beans.md'] }), true],
    ['a note renamed', paths({ renamed: [{ from: 'Plan.md', to: 'Goals.md' }] }), true],
    ['a note saved beside a rename', paths({ markdown: ['Plan.md'], renamed: [{ from: 'a.md', to: 'b.md' }] }), true],
    ['an attachment added', paths({ assets: ['garden/bean.png'] }), true],
    ['a note saved with its pasted picture', paths({ markdown: ['Plan.md'], assets: ['assets/p.png'] }), true],
    ['everything', { kind: 'all' }, true],
    ['a scope naming nothing', paths({}), true],
    ['a scope of no known kind', { kind: 'folders', markdown: ['Plan.md'] }, true],
    ['no scope', undefined, true],
    ['lists left out', { kind: 'paths', markdown: ['Plan.md'] }, false],
  ];
  for (const [name, scope, expected] of cases) assert.equal(changesListing(scope, listed), expected, name);
  assert.equal(changesListing({ kind: 'paths', markdown: ['Plan.md'] }, []), true, 'an empty tree');
});
