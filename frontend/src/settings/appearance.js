// The appearance settings as the page's CSS variables, so a change shows at once without a reload.
// "auto" follows the desktop's light or dark preference, and keeps following it.

const FONTS = { sans: 'var(--tv-font-ui)', serif: 'var(--tv-font-text)', mono: 'var(--tv-font-mono)' };
const LINE_HEIGHTS = { compact: '1.35', default: '1.6', relaxed: '1.8', loose: '2' };

let scheme = 'auto';
const darkQuery = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;

function applyTheme(root) {
  const dark = scheme === 'dark' || (scheme === 'auto' && darkQuery?.matches);
  root.dataset.theme = dark ? 'dark' : 'light';
}

darkQuery?.addEventListener?.('change', () => applyTheme(document.documentElement));

// look: {colorScheme, editorFont, editorFontSize, lineSpacing, readableWidth}
export function applyAppearance(look, root = document.documentElement) {
  scheme = look.colorScheme || 'auto';
  applyTheme(root);
  root.style.setProperty('--editor-font', FONTS[look.editorFont] || FONTS.sans);
  root.style.setProperty('--editor-font-size', `${look.editorFontSize}px`);
  root.style.setProperty('--editor-line-height', LINE_HEIGHTS[look.lineSpacing] || LINE_HEIGHTS.default);
  root.style.setProperty('--editor-width', look.readableWidth ? '46rem' : 'none');
}
