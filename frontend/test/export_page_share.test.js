import assert from 'node:assert/strict';
import { test } from 'node:test';

import { embeddedWork, noteEmbeds, pageShareBytes, renderingWork } from '../src/export/page_share.js';

test('the renderings a note asks of the page are found as the export asks for them', () => {
  const cases = [
    ['plain text, a money amount $5 and $6', []],
    ['```python\nx = 1\n```', [{ kind: 'code-highlight', language: 'python', source: 'x = 1\n' }]],
    ['~~~~ js\na\n~~~\nb\n~~~~\n', [{ kind: 'code-highlight', language: 'js', source: 'a\n~~~\nb\n' }]],
    // No language: nothing to highlight; a diagram keeps its source; maths inside code is code.
    ['```\n$x$\n```\n```mermaid\ngraph TD\n```', []],
    ['area $\\pi r^2$ and `$y$`', [{ kind: 'inline-math', tex: '\\pi r^2' }]],
    ['$$\\frac{1}{2}$$', [{ kind: 'block-math', tex: '\\frac{1}{2}' }]],
    ['$$\na\nb\n$$\nthen $c$', [{ kind: 'block-math', tex: 'a\nb' }, { kind: 'inline-math', tex: 'c' }]],
  ];
  for (const [text, work] of cases) assert.deepEqual(renderingWork(text), work, text);
});

// Renderers with known output sizes: code as written, 100 bytes per formula, a maths style sheet
// of 1,000 bytes (é counts twice, as in the UTF-8 file).
const fake = {
  highlight: (source) => source,
  math: () => 'm'.repeat(99) + '\n',
  mathStylesheet: () => ({ css: 'é'.repeat(500), faces: 'used' }),
};

test('the page\'s share is the bytes of its answer, for the parts left on', () => {
  const note = '```python\nab\n```\n$x$ and $y$\n';
  const all = new Set(['code', 'math', 'images']);
  const code = pageShareBytes(note, fake, new Set(['code']));
  const math = pageShareBytes(note, fake, new Set(['math']));
  // The first highlighted block carries the colours: more than its own wrapped text.
  assert.ok(code > 'ab\n'.length + 40, `code share ${code}`);
  assert.equal(math, 2 * 100 + 1000);
  assert.equal(pageShareBytes(note, fake, all), code + math);
  assert.equal(pageShareBytes(note, fake, new Set(['images'])), 0);
  assert.equal(pageShareBytes('no renderings here', fake, all), 0);
  // Without renderers the page answers nothing rendered, and the file holds only the source.
  assert.equal(pageShareBytes(note, {}, all), 0);
});

test('the note embeds the export inlines are found once each, outside code', () => {
  const note = [
    '![[Recipe]]', 'text ![[Inline]] in a line', '![[Recipe]]', '![[Recipe#^step2]]',
    '```', '![[In code]]', '```', '![[photo.png]]', '- ![[Listed]]',
  ].join('\n');
  assert.deepEqual(noteEmbeds(note), [
    { target: 'Recipe', anchor: null }, { target: 'Recipe', anchor: 'step2' },
  ]);
});

// An embedded note's rows as the core resolves them.
const block = (tag, content, lang = null) => ({ node: 'Block', tag, depth: 0, lang, content, runs: [] });
const recipe = {
  kind: 'rows',
  rows: [
    block('paragraph', 'area $\\pi r^2$'),
    block('code', 'x = 1\n', 'python'),
    block('code', 'graph TD\n', 'mermaid'),
    block('raw-verbatim', '$$\n\\frac{1}{2}\n$$'),
    // Not inlined by the export: its rows ask for nothing.
    { node: 'Embed', depth: 0, target: 'Deeper', anchor: null, embed: { kind: 'rows', rows: [block('code', 'y\n', 'js')] } },
  ],
};

test('an embedded note\'s rows ask for their code and maths', () => {
  assert.deepEqual(embeddedWork(recipe), [
    { kind: 'inline-math', tex: '\\pi r^2' },
    { kind: 'code-highlight', language: 'python', source: 'x = 1\n' },
    { kind: 'block-math', tex: '\\frac{1}{2}' },
  ]);
  for (const kind of ['unresolved_page', 'cycle', 'budget']) assert.deepEqual(embeddedWork({ kind }), [], kind);
});

test('the page\'s share counts the embedded notes\' renderings while embedded notes are on', () => {
  const note = '![[Recipe]]\n';
  const on = new Set(['code', 'math', 'transclusions']);
  const share = pageShareBytes(note, fake, on, [recipe]);
  const mathOnly = pageShareBytes(note, fake, new Set(['math', 'transclusions']), [recipe]);
  assert.equal(mathOnly, 2 * 100 + 1000);
  assert.ok(share > mathOnly + 'x = 1\n'.length, `share ${share}`);
  // The same rows written in the note itself cost the same.
  assert.equal(share, pageShareBytes('area $\\pi r^2$\n```python\nx = 1\n```\n$$\n\\frac{1}{2}\n$$\n', fake, on));
  assert.equal(pageShareBytes(note, fake, new Set(['code', 'math']), [recipe]), 0);
});
