import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildArtifactResponse, exportActivity, faceKey, htmlText, inlineFontFaces, summaryLines } from '../src/export/answers.js';

const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// Renderers that behave as the real ones do at their edges.
const fake = {
  highlight: (source, language) => {
    if (language === 'nolang') return null;
    if (language === 'lossy') return escape(source.trimEnd());
    return `<span class="hljs-keyword">${escape(source)}</span>`;
  },
  math: (tex, display) => {
    if (tex.includes('\\bad')) throw Object.assign(new Error('Undefined control sequence'), { name: 'ParseError' });
    if (tex === 'boom') throw new TypeError('broken');
    return `<span class="katex${display ? '-display' : ''}">${escape(tex)}</span>`;
  },
  mathStylesheet: (htmls) => ({ css: `/*${htmls.length}*/`, faces: 'used' }),
};

const batch = {
  job: 'a'.repeat(32),
  deadline_ms: 10000,
  requests: [
    { id: 0, work: { kind: 'code-highlight', source: 'let x = 1 < 2 && "y";\n', language: 'js' } },
    { id: 1, work: { kind: 'code-highlight', source: 'b\n', language: 'nolang' } },
    { id: 2, work: { kind: 'code-highlight', source: 'c  \n', language: 'lossy' } },
    { id: 3, work: { kind: 'inline-math', tex: 'a^2' } },
    { id: 5, work: { kind: 'block-math', tex: '\\bad' } },
    { id: 6, work: { kind: 'block-math', tex: 'boom' } },
    { id: 9, work: { kind: 'mermaid', source: 'graph TD; A-->B' } },
    { id: 11, work: { kind: 'code-highlight', source: 'fn();\n', language: 'rust' } },
  ],
};

test('every request answered once, in the formats the core reads', () => {
  const r = buildArtifactResponse(batch, fake);
  assert.equal(r.job, batch.job);
  assert.deepEqual(r.results.map((x) => x.id), [0, 1, 2, 3, 5, 6, 9, 11]);
  const byId = Object.fromEntries(r.results.map((x) => [x.id, x.outcome]));
  // The first highlighted block carries the colours; the code inside keeps every character.
  assert.equal(byId[0].outcome, 'rendered');
  assert.equal(byId[0].artifact, 'highlight');
  assert.match(byId[0].html, /^<style data-ex-highlight>/);
  assert.equal(htmlText(byId[0].html.replace(/<style[^]*<\/style>/, '')), 'let x = 1 < 2 && "y";\n');
  assert.doesNotMatch(byId[11].html, /<style/);
  assert.match(byId[11].html, /^<pre class="ex-hl"><code class="hljs" data-lang="rust">/);
  assert.deepEqual(byId[1], { outcome: 'degraded', failure: 'unknown-language', detail_spec: null });
  assert.deepEqual(byId[2], { outcome: 'degraded', failure: 'producer-failed', detail_spec: { kind: 'highlight_not_exact' } });
  assert.deepEqual(byId[3], { outcome: 'rendered', artifact: 'math', html: '<span class="katex">a^2</span>' });
  assert.deepEqual(byId[5], { outcome: 'degraded', failure: 'invalid-source', detail_spec: { kind: 'math_unparseable' } });
  assert.deepEqual(byId[6], { outcome: 'degraded', failure: 'producer-failed', detail_spec: { kind: 'math_renderer_absent' } });
  assert.deepEqual(byId[9], { outcome: 'degraded', failure: 'producer-failed', detail_spec: { kind: 'diagram_renderer_absent' } });
  // The style sheet is built from the formulas that were typeset, and only those.
  assert.deepEqual(r.katex, { css: '/*1*/', faces: 'used' });
  // The answer survives the trip as JSON unchanged (no undefined members the core would miss).
  assert.deepEqual(JSON.parse(JSON.stringify(r)), r);
});

test('renderers that could not be loaded are answered as absent, each kind with its own reason', () => {
  const r = buildArtifactResponse(batch, {});
  const details = r.results.map((x) => [x.outcome.outcome, x.outcome.detail_spec.kind]);
  assert.deepEqual(details, [
    ['degraded', 'highlighter_absent'], ['degraded', 'highlighter_absent'], ['degraded', 'highlighter_absent'],
    ['degraded', 'math_renderer_absent'], ['degraded', 'math_renderer_absent'], ['degraded', 'math_renderer_absent'],
    ['degraded', 'diagram_renderer_absent'], ['degraded', 'highlighter_absent'],
  ]);
  assert.equal(r.katex, null);
});

test('maths without its fonts is not sent as rendered', () => {
  const noFonts = { ...fake, mathStylesheet: () => null };
  const r = buildArtifactResponse(batch, noFonts);
  assert.deepEqual(r.results.find((x) => x.id === 3).outcome,
    { outcome: 'degraded', failure: 'producer-failed', detail_spec: { kind: 'math_assets_absent' } });
  assert.equal(r.results.find((x) => x.id === 0).outcome.outcome, 'rendered');
  assert.equal(r.katex, null);
});

test('the text of a fragment reads its character references', () => {
  assert.equal(htmlText('<b>a &lt;&amp;&gt; &quot;b&quot; &#x27;c&#39; &unknown;</b>'), 'a <&> "b" \'c\' &unknown;');
});

const katexCss = '.katex{font:normal 1.21em KaTeX_Main,Times New Roman,serif}' +
  '@font-face{font-display:block;font-family:KaTeX_Main;font-style:normal;font-weight:400;src:url(fonts/KaTeX_Main-Regular.woff2) format("woff2"),url(fonts/KaTeX_Main-Regular.woff) format("woff")}' +
  '@font-face{font-display:block;font-family:KaTeX_Main;font-style:italic;font-weight:700;src:url(fonts/KaTeX_Main-BoldItalic.woff2) format("woff2")}' +
  '@font-face{font-display:block;font-family:KaTeX_AMS;font-style:normal;font-weight:400;src:url(fonts/KaTeX_AMS-Regular.woff2) format("woff2")}';
const fonts = {
  'KaTeX_Main-Regular.woff2': 'data:font/woff2;base64,AAA=',
  'KaTeX_Main-BoldItalic.woff2': 'data:font/woff2;base64,BBB=',
  'KaTeX_AMS-Regular.woff2': 'data:font/woff2;base64,CCC=',
};

test('the maths style sheet keeps each face as one inlined font and refers to nothing outside', () => {
  const all = inlineFontFaces(katexCss, fonts, null);
  assert.equal((all.match(/@font-face/g) || []).length, 3);
  // Every url( is a data URL, as the core demands of the sheet.
  for (const m of all.matchAll(/url\(([^)]*)\)/g)) assert.match(m[1], /^data:font\/woff2;base64,/);
  assert.match(all, /@font-face\{font-display:block;font-family:KaTeX_Main;font-style:normal;font-weight:400;src:url\(data:font\/woff2;base64,AAA=\) format\("woff2"\)\}/);
  assert.match(all, /^\.katex\{font:normal 1\.21em KaTeX_Main/);

  const used = new Set([faceKey('KaTeX_Main, "Times New Roman", serif', '700', 'italic')]);
  const some = inlineFontFaces(katexCss, fonts, used);
  assert.equal((some.match(/@font-face/g) || []).length, 1);
  assert.match(some, /BBB=/);
  assert.doesNotMatch(some, /AAA=|CCC=/);

  const { 'KaTeX_AMS-Regular.woff2': _, ...missing } = fonts;
  assert.equal(inlineFontFaces(katexCss, missing, null), null);
});

test('face keys match how a style sheet declares a face and how a laid-out element reports it', () => {
  const cases = [
    [['KaTeX_Main', '400', 'normal'], 'KaTeX_Main|400|normal'],
    [['"KaTeX_Math", serif', 'normal', 'italic'], 'KaTeX_Math|400|italic'],
    [['KaTeX_Main', 'bold', 'oblique'], 'KaTeX_Main|700|italic'],
    [['KaTeX_Size1', '', ''], 'KaTeX_Size1|400|normal'],
  ];
  for (const [args, want] of cases) assert.equal(faceKey(...args), want, args.join(' '));
});

test('the export is followed by its destination among the live activities', () => {
  const snapshot = { live: [
    { source: 'note_export', detail: '/tmp/a.html', progress: { done: 1, total: 4 } },
    { source: 'note_export', detail: '/tmp/b.html', progress: { done: 3, total: 4 } },
    { source: 'transcription', detail: '/tmp/b.html' },
  ] };
  assert.equal(exportActivity(snapshot, '/tmp/b.html').progress.done, 3);
  assert.equal(exportActivity(snapshot, '/tmp/c.html'), null);
  assert.equal(exportActivity({ live: [] }, '/tmp/a.html'), null);
});

test('the summary counts the blocks and words each one that was not exported as written', () => {
  const summary = {
    dest: '/tmp/a.html', bytes_written: 10,
    host: { blocks_in: 4, rendered: 2, degraded: 2, dropped: 0 },
    transcluded: { blocks_in: 1, rendered: 1, degraded: 0, dropped: 0 },
    degradations: [
      { block: '2', construct: 'mermaid', outcome: 'degraded', cause_spec: { kind: 'renderer_failed', failure: { kind: 'diagram_renderer_absent' } } },
      { block: '3', construct: 'code', outcome: 'degraded', cause_spec: { kind: 'unknown_language', language: 'zz' } },
    ],
  };
  assert.deepEqual(summaryLines(summary), [
    '3 of 5 blocks exported as written.',
    "2 (mermaid): Diagrams couldn't be loaded.",
    '3 (code): no highlighting is available for “zz”',
  ]);
});
