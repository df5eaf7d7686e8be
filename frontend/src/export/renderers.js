// The export's renderers, a script of their own that the page loads on its first export: code
// highlighting and maths typesetting with the maths style sheet and its fonts. Nothing here
// evaluates code, so it runs under the window's policy as it is. There is no diagram renderer:
// diagrams are answered as not rendered and keep their source in the file.
import hljs from 'highlight.js/lib/common';
import katex from 'katex';
import katexCss from 'katex/dist/katex.min.css';

import { faceKey, inlineFontFaces } from './answers.js';
import { fontUrls } from './katex_fonts.js';

// HTML for a language the highlighter knows; null for one it does not.
export function highlight(source, language) {
  if (!language || !hljs.getLanguage(language)) return null;
  return hljs.highlight(source, { language, ignoreIllegals: true }).value;
}

// A typeset formula; a formula KaTeX cannot read throws its ParseError. Commands that reach outside
// the formula (links, images, classes) stay off.
export function math(tex, display) {
  return katex.renderToString(tex, { displayMode: display, throwOnError: true, strict: 'ignore', trust: false });
}

// The faces the typeset formulas use, read from how the page lays them out with KaTeX's rules (its
// font files left out: the window does not load fonts from data URLs, and only names count here).
function usedFaces(htmls) {
  const style = document.createElement('style');
  style.textContent = katexCss.replace(/@font-face\s*\{[^}]*\}/g, '');
  const host = document.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:absolute;left:-10000px;top:0;visibility:hidden';
  host.innerHTML = htmls.join('\n');
  document.head.append(style);
  document.body.append(host);
  const used = new Set();
  try {
    for (const el of host.querySelectorAll('*')) {
      // The MathML copy is for screen readers and is never drawn with KaTeX's faces.
      if (el.closest('.katex-mathml')) continue;
      if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== '')) continue;
      const cs = getComputedStyle(el);
      const key = faceKey(cs.fontFamily, cs.fontWeight, cs.fontStyle);
      if (key.startsWith('KaTeX_')) used.add(key);
    }
  } finally {
    host.remove();
    style.remove();
  }
  return used;
}

// The style sheet the typeset formulas need, its fonts inlined: only the faces they use, or every
// face when that could not be told.
export function mathStylesheet(htmls) {
  let used = null;
  try {
    used = usedFaces(htmls);
  } catch (_) {
    used = null;
  }
  const faces = used && used.size > 0 ? 'used' : 'full-fallback';
  const css = inlineFontFaces(katexCss, fontUrls, faces === 'used' ? used : null);
  return css ? { css, faces } : null;
}

// KaTeX's rules without its font files, for formulas typeset in the editor (the window does not load
// fonts from data URLs; the page's own faces stand in).
export function mathCss() {
  return katexCss.replace(/@font-face\s*\{[^}]*\}/g, '');
}
