// The page's answer to the core's request for renderings during an export: one result per request,
// in the formats the core reads, built from whatever renderers could be loaded. No DOM here, so the
// answer can be checked without a browser.

// The colours of highlighted code in an exported file, for the light and the dark scheme. The file
// holds no other highlighting rules, so the first highlighted block carries them.
const HIGHLIGHT_STYLE = `<style data-ex-highlight>
.ex-hl{margin:0;padding:.7em .9em;overflow:auto;border-radius:4px;background:var(--bg-side,#f6f7f9);font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:.9em;line-height:1.5}
.ex-hl{--hl-keyword:#8839ef;--hl-string:#40a02b;--hl-number:#fe640b;--hl-comment:#7c7f93;--hl-title:#1e66f5;--hl-type:#df8e1d;--hl-attr:#179299;--hl-meta:#ea76cb;--hl-deletion:#d20f39}
:root[data-theme="dark"] .ex-hl{--hl-keyword:#ca9ee6;--hl-string:#a6d189;--hl-number:#ef9f76;--hl-comment:#949cbb;--hl-title:#8caaee;--hl-type:#e5c890;--hl-attr:#81c8be;--hl-meta:#f4b8e4;--hl-deletion:#e78284}
@media (prefers-color-scheme: dark){:root:not([data-theme="light"]) .ex-hl{--hl-keyword:#ca9ee6;--hl-string:#a6d189;--hl-number:#ef9f76;--hl-comment:#949cbb;--hl-title:#8caaee;--hl-type:#e5c890;--hl-attr:#81c8be;--hl-meta:#f4b8e4;--hl-deletion:#e78284}}
.ex-hl .hljs-keyword,.ex-hl .hljs-selector-tag,.ex-hl .hljs-literal{color:var(--hl-keyword)}
.ex-hl .hljs-string,.ex-hl .hljs-regexp,.ex-hl .hljs-addition,.ex-hl .hljs-char{color:var(--hl-string)}
.ex-hl .hljs-number,.ex-hl .hljs-symbol,.ex-hl .hljs-bullet{color:var(--hl-number)}
.ex-hl .hljs-comment,.ex-hl .hljs-quote{color:var(--hl-comment);font-style:italic}
.ex-hl .hljs-title,.ex-hl .hljs-section,.ex-hl .hljs-name,.ex-hl .hljs-function{color:var(--hl-title)}
.ex-hl .hljs-type,.ex-hl .hljs-built_in,.ex-hl .hljs-class,.ex-hl .hljs-params{color:var(--hl-type)}
.ex-hl .hljs-attr,.ex-hl .hljs-attribute,.ex-hl .hljs-variable,.ex-hl .hljs-property,.ex-hl .hljs-selector-class,.ex-hl .hljs-selector-id{color:var(--hl-attr)}
.ex-hl .hljs-meta,.ex-hl .hljs-tag,.ex-hl .hljs-template-variable,.ex-hl .hljs-link{color:var(--hl-meta)}
.ex-hl .hljs-deletion{color:var(--hl-deletion)}
.ex-hl .hljs-emphasis{font-style:italic}
.ex-hl .hljs-strong{font-weight:700}
</style>`;

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

// The text an HTML fragment shows: its tags dropped and its character references read.
export function htmlText(html) {
  return html.replace(/<[^>]*>/g, '').replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

const rendered = (id, artifact, fields) => ({ id, outcome: { outcome: 'rendered', artifact, ...fields } });
const degraded = (id, failure, detail = null) => ({ id, outcome: { outcome: 'degraded', failure, detail_spec: detail } });

// One code block: highlighted only when the highlighter keeps every character as written.
function answerCode(id, work, r, style) {
  if (!r.highlight) return degraded(id, 'producer-failed', { kind: 'highlighter_absent' });
  let html;
  try {
    html = r.highlight(work.source, work.language);
  } catch (_) {
    return degraded(id, 'producer-failed', { kind: 'highlighter_absent' });
  }
  if (html === null) return degraded(id, 'unknown-language');
  if (htmlText(html) !== work.source) return degraded(id, 'producer-failed', { kind: 'highlight_not_exact' });
  const code = `<pre class="ex-hl"><code class="hljs" data-lang="${escapeAttr(work.language)}">${html}</code></pre>`;
  return rendered(id, 'highlight', { html: style.pending() + code });
}

function answerMath(id, work, r, fontsReady) {
  if (!r.math) return degraded(id, 'producer-failed', { kind: 'math_renderer_absent' });
  if (!fontsReady) return degraded(id, 'producer-failed', { kind: 'math_assets_absent' });
  try {
    return rendered(id, 'math', { html: r.math(work.tex, work.kind === 'block-math') });
  } catch (err) {
    if (err && err.name === 'ParseError') return degraded(id, 'invalid-source', { kind: 'math_unparseable' });
    return degraded(id, 'producer-failed', { kind: 'math_renderer_absent' });
  }
}

function answerDiagram(id, work, r) {
  if (!r.diagram) return degraded(id, 'producer-failed', { kind: 'diagram_renderer_absent' });
  try {
    const drawn = r.diagram(work.source);
    if (!drawn || !/^\s*<svg/i.test(drawn.light) || !/^\s*<svg/i.test(drawn.dark)) {
      return degraded(id, 'producer-failed', { kind: 'diagram_not_svg' });
    }
    return rendered(id, 'diagram', { light_svg: drawn.light, dark_svg: drawn.dark });
  } catch (err) {
    return degraded(id, 'invalid-source', { kind: 'diagram_invalid', message: String(err && err.message ? err.message : err) });
  }
}

// The whole answer to one batch. `renderers` holds what could be loaded, any of them may be absent:
// highlight(source, language) → HTML, or null for a language it does not know; math(tex, display) →
// HTML, throwing an error named ParseError for a formula it cannot read; diagram(source) → {light,
// dark} SVG texts; and mathStylesheet(htmls) → {css, faces} for the typeset formulas, or null when
// the fonts are missing.
export function buildArtifactResponse(batch, renderers) {
  const r = renderers || {};
  let styleGiven = false;
  const style = { pending: () => (styleGiven ? '' : ((styleGiven = true), HIGHLIGHT_STYLE)) };
  const wantsMath = batch.requests.some((q) => q.work.kind === 'block-math' || q.work.kind === 'inline-math');
  const fontsReady = !wantsMath || typeof r.mathStylesheet === 'function';
  const results = batch.requests.map(({ id, work }) => {
    switch (work.kind) {
      case 'code-highlight': return answerCode(id, work, r, style);
      case 'block-math':
      case 'inline-math': return answerMath(id, work, r, fontsReady);
      case 'mermaid': return answerDiagram(id, work, r);
      default: return degraded(id, 'producer-failed');
    }
  });
  const response = { job: batch.job, results, katex: null };
  const mathHtml = results.filter((x) => x.outcome.artifact === 'math').map((x) => x.outcome.html);
  if (mathHtml.length > 0) {
    const assets = r.mathStylesheet(mathHtml);
    if (assets) {
      response.katex = assets;
    } else {
      for (let i = 0; i < results.length; i++) {
        if (results[i].outcome.artifact === 'math') results[i] = degraded(results[i].id, 'producer-failed', { kind: 'math_assets_absent' });
      }
    }
  }
  return response;
}

// The maths style sheet with its fonts inside: each @font-face keeps one source, the font as a data
// URL; a face not in `used` (a set of "family|weight|style" keys) is left out, and with `used` null
// every face stays. Null when a face has no font to put in (the file would otherwise refer outside).
export function inlineFontFaces(css, fontUrls, used) {
  let missing = false;
  const out = css.replace(/@font-face\s*\{([^}]*)\}/g, (_, body) => {
    const prop = (name) => (body.match(new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]*)`)) || [])[1]?.trim() ?? '';
    const key = faceKey(prop('font-family'), prop('font-weight'), prop('font-style'));
    if (used && !used.has(key)) return '';
    const file = (prop('src').match(/url\(\s*['"]?([^'")]*\.woff2)/) || [])[1];
    const url = file && fontUrls[file.slice(file.lastIndexOf('/') + 1)];
    if (!url) {
      missing = true;
      return '';
    }
    const rest = body.replace(/(?:^|;)\s*src\s*:[^;]*/, '').replace(/^;/, '');
    return `@font-face{${rest};src:url(${url}) format("woff2")}`;
  });
  return missing ? null : out;
}

// "KaTeX_Main|700|italic": a face as a style sheet declares it and as a laid-out element uses it.
export function faceKey(family, weight, style) {
  const name = family.split(',')[0].trim().replace(/^["']|["']$/g, '');
  const w = weight === 'bold' ? '700' : weight === 'normal' || weight === '' ? '400' : String(weight);
  return `${name}|${w}|${style === 'italic' || style === 'oblique' ? 'italic' : 'normal'}`;
}

// The running export's entry among the activity feed's live items: ours, for this destination.
export function exportActivity(snapshot, dest) {
  const live = (snapshot && snapshot.live) || [];
  return live.find((item) => item.source === 'note_export' && item.detail === dest) || null;
}

// What the summary says about the blocks the file could not show as written.
export function summaryLines(summary) {
  const counts = [summary.host, summary.transcluded];
  const blocks = counts.reduce((n, c) => n + c.blocks_in, 0);
  const shown = counts.reduce((n, c) => n + c.rendered, 0);
  const lines = [`${shown} of ${blocks} block${blocks === 1 ? '' : 's'} exported as written.`];
  for (const d of summary.degradations) lines.push(`${d.block} (${d.construct}): ${causeText(d.cause_spec)}`);
  return lines;
}

const FAILURE_TEXT = {
  diagram_renderer_absent: "Diagrams couldn't be loaded.",
  diagram_not_svg: "This diagram couldn't be drawn.",
  highlighter_absent: "Code highlighting couldn't be loaded.",
  highlight_not_exact: "Highlighting couldn't keep this code exactly as written.",
  math_renderer_absent: "Maths couldn't be loaded.",
  math_unparseable: "This formula couldn't be read.",
  math_assets_absent: "The maths fonts couldn't be loaded.",
};

function causeText(cause) {
  switch (cause.kind) {
    case 'capability_disabled': return `${cause.capability} was switched off for this export`;
    case 'renderer_timeout': return 'rendering took too long, so its source is shown';
    case 'renderer_unavailable': return "it couldn't be drawn, so its source is shown";
    case 'renderer_failed':
      return cause.failure.kind === 'diagram_invalid' ? cause.failure.message : FAILURE_TEXT[cause.failure.kind] || cause.failure.kind.replace(/_/g, ' ');
    case 'unknown_language': return `no highlighting is available for “${cause.language}”`;
    case 'cross_note_link': return `“${cause.target}” is another note, so it isn't in this file`;
    default: return cause.kind.replace(/_/g, ' ');
  }
}
