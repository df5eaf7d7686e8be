// Each theme's colour pairs measured from the style sheets themselves: each pair names a rule
// and the property it takes each colour from, so a colour changed in a rule or a custom property
// is measured as the window draws it. WCAG AA: 4.5:1 for text, 3:1 for a control's border or fill.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const sheet = (name) => readFileSync(new URL(`../styles/${name}`, import.meta.url), 'utf8')
  .replace(/\/\*[\s\S]*?\*\//g, '');

// selector → {property: value}, later rules over earlier ones; a selector list gives each member.
function rules(css) {
  const out = new Map();
  for (const [, selectors, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls = {};
    for (const d of body.split(';')) {
      const at = d.indexOf(':');
      if (at > 0) decls[d.slice(0, at).trim()] = d.slice(at + 1).trim();
    }
    for (const s of selectors.split(',').map((x) => x.trim().replace(/\s+/g, ' ')).filter(Boolean)) {
      out.set(s, { ...out.get(s), ...decls });
    }
  }
  return out;
}

const tokens = rules(sheet('tokens.css') + sheet('variables.css'));
const app = rules(sheet('app.css'));
const THEMES = {
  light: tokens.get(':root'),
  dark: { ...tokens.get(':root'), ...tokens.get(':root[data-theme="dark"]') },
};

// A value down to its colour in a theme's custom properties, followed through var(), the colour
// picked out of a shorthand ("1px solid var(--line)"). Only hex colours are measured; anything
// else fails loudly.
function colour(value, where, vars = THEMES.light) {
  const v = String(value ?? '').trim();
  const ref = v.match(/var\((--[\w-]+)\)/);
  if (ref) {
    assert.ok(ref[1] in vars, `${where}: ${ref[1]} is not defined`);
    return colour(vars[ref[1]], `${where} → ${ref[1]}`, vars);
  }
  const hex = v.match(/#([0-9a-f]{6}|[0-9a-f]{3})\b/i);
  assert.ok(hex, `${where}: "${v}" is not a colour this test can measure`);
  const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// What a rule's property says, or (for `over`) a custom property the element sits on.
function side(spec, where, vars) {
  if (spec.startsWith('--')) return colour(`var(${spec})`, where, vars);
  const [selector, property] = spec.split(' @ ');
  const rule = app.get(selector);
  assert.ok(rule, `${where}: no rule "${selector}" in app.css`);
  assert.ok(property in rule, `${where}: "${selector}" sets no ${property}`);
  return colour(rule[property], `${where}: ${selector} ${property}`, vars);
}

const DARK = ':root[data-theme="dark"]';
const TEXT = 4.5;
const CONTROL = 3;
// Pairs for both themes; the checkboxes only where the theme draws its own (the light theme keeps
// the engine's, which no style sheet colours).
const PAIRS = [
  ['body text', 'body @ color', 'body @ background', TEXT],
  ['text on the sidebar', 'body @ color', '.sidebar @ background', TEXT],
  ['muted text', '--muted', '--bg', TEXT],
  ['muted text on the sidebar', '--muted', '--bg-side', TEXT],
  ['a path in the chosen palette row', '.search-path @ color', '.switcher-list li.chosen button @ background', TEXT],
  ['a button hovered', 'body @ color', 'button:hover @ background', TEXT],
  ['the primary button', 'button.primary @ color', 'button.primary @ background', TEXT],
  ['an icon button', 'button.icon @ color', '--bg-side', TEXT],
  ['the record button while recording', '.voice-recorder .record.recording @ color', '.voice-recorder .record.recording @ background', TEXT],
  ['a failed save', '.save-state[data-state=failed] @ color', '--bg', TEXT],
  ['a transcript error', '.transcript-panel .transcript-error @ color', '--bg', TEXT],
  ['a warning badge', '.task-badge.tone-warn @ color', '.task-badge @ background', TEXT],
  ['a task\'s note link', '.task-note @ color', '--bg', TEXT],
  ['an error notice', 'body @ color', '.notice-error @ background', TEXT],
  ['a question notice', 'body @ color', '.notice-question @ background', TEXT],
  ['an information notice', 'body @ color', '.notice-info @ background', TEXT],
  ['a banner', 'body @ color', '.note-banner @ background', TEXT],
  ['a button\'s border', 'button @ border', '--bg', CONTROL],
  ['a button\'s border on the sidebar', 'button @ border', '--bg-side', CONTROL],
  ['a text field\'s border', 'input[type=text] @ border', 'input[type=text] @ background', CONTROL],
  ['the chosen tab\'s border', '.tasks-tab.active @ border-color', '--bg', CONTROL],
];
const DARK_PAIRS = [
  ['a checkbox\'s border', `${DARK} input[type=checkbox] @ border`, `${DARK} input[type=checkbox] @ background`, CONTROL],
  ['a checkbox\'s box on the sidebar', `${DARK} input[type=checkbox] @ border`, '--bg-side', CONTROL],
  ['a checked checkbox', `${DARK} input[type=checkbox]:checked @ background`, '--bg', CONTROL],
];

function failing(pairs, vars) {
  const out = [];
  for (const [what, fg, bg, floor] of pairs) {
    let ratio;
    try {
      ratio = contrast(side(fg, what, vars), side(bg, what, vars));
    } catch (err) {
      out.push(err.message);
      continue;
    }
    if (ratio < floor) out.push(`${what}: ${ratio.toFixed(2)}:1, needs ${floor}:1`);
  }
  return out;
}

test('each theme\'s text and controls meet WCAG AA contrast', () => {
  assert.deepEqual(failing(PAIRS, THEMES.light), [], 'light theme');
  assert.deepEqual(failing([...PAIRS, ...DARK_PAIRS], THEMES.dark), [], 'dark theme');
});

test('the contrast measure matches known ratios', () => {
  for (const [a, b, ratio] of [['#000', '#fff', 21], ['#fff', '#fff', 1], ['#777777', '#ffffff', 4.48]]) {
    assert.ok(Math.abs(contrast(colour(a, a), colour(b, b)) - ratio) < 0.01, `${a} on ${b}`);
  }
});
