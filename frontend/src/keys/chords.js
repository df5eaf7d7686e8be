// Chord texts as the core writes them ("mod+shift+z", "mod+[comma]", "alt+up") against the browser's
// key events. `mod` is Ctrl here. A bracketed name is a physical key (KeyboardEvent.code), so it holds
// whatever character the layout gives that key; a plain character is what the key types.

const NAMED = {
  enter: 'Enter', tab: 'Tab', escape: 'Escape', esc: 'Escape', space: ' ', backspace: 'Backspace',
  delete: 'Delete', up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight',
  home: 'Home', end: 'End', pageup: 'PageUp', pagedown: 'PageDown', minus: '-', equals: '=', backslash: '\\',
};
const MODIFIERS = new Set(['mod', 'ctrl', 'alt', 'shift', 'meta']);

// One stroke as {mod, ctrl, alt, shift, meta, key | code}, or null when the text is not a single
// stroke this window can match (sequences of several strokes are not bound here).
export function parseStroke(text) {
  const trimmed = String(text).trim().toLowerCase();
  if (!trimmed || /\s/.test(trimmed)) return null;
  // "mod++" binds the plus key: the last '+' of a trailing "++" is the key itself.
  const parts = trimmed.endsWith('++') ? [...trimmed.slice(0, -2).split('+'), '+'] : trimmed.split('+');
  const stroke = { mod: false, ctrl: false, alt: false, shift: false, meta: false, key: null, code: null };
  const last = parts.pop();
  for (const part of parts) {
    if (!MODIFIERS.has(part) || stroke[part]) return null;
    stroke[part] = true;
  }
  const bracketed = /^\[([a-z0-9]+)\]$/.exec(last);
  if (bracketed) stroke.code = bracketed[1];
  else if (NAMED[last] !== undefined) stroke.key = NAMED[last].toLowerCase();
  else if (/^f([1-9]|1[0-2])$/.test(last)) stroke.key = last;
  else if ([...last].length === 1) stroke.key = last;
  else return null;
  return stroke;
}

// Whether a keydown event is the stroke. Ctrl stands for `mod`; an explicit ctrl means the same key.
export function strokeMatches(stroke, event) {
  if (!stroke) return false;
  const wantCtrl = stroke.mod || stroke.ctrl;
  if (event.ctrlKey !== wantCtrl || event.altKey !== stroke.alt || event.metaKey !== stroke.meta) return false;
  // A physical key names no character, so Shift is part of the chord ("mod+shift+[backslash]").
  if (stroke.code) return event.shiftKey === stroke.shift && String(event.code || '').toLowerCase() === stroke.code;
  const key = String(event.key || '').toLowerCase();
  // A typed character already carries Shift ("?" is shift+/): compare Shift only for keys that it
  // does not change (letters, named keys).
  const shiftMatters = key.length !== 1 || /[a-z0-9]/.test(key);
  if (shiftMatters && event.shiftKey !== stroke.shift) return false;
  return key === stroke.key;
}

// The chord text of a key press, for recording a new binding; null for a lone modifier press.
export function chordFromEvent(event) {
  const key = String(event.key || '');
  if (['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'Dead', 'Unidentified', ''].includes(key)) return null;
  const named = Object.entries(NAMED).find(([name, value]) => value === key && name !== 'esc');
  let name;
  if (named) name = named[0];
  else if (/^F([1-9]|1[0-2])$/.test(key)) name = key.toLowerCase();
  else if (key.length === 1) name = key.toLowerCase();
  else return null;
  const parts = [];
  if (event.ctrlKey) parts.push('mod');
  if (event.altKey) parts.push('alt');
  if (event.shiftKey && (name.length !== 1 || /[a-z0-9]/.test(name))) parts.push('shift');
  if (event.metaKey) parts.push('meta');
  parts.push(name);
  return parts.join('+');
}

// command → [stroke] from the core's key binding listing (its groups' commands and their chords).
export function strokesByCommand(listing) {
  const out = new Map();
  for (const group of listing?.groups || []) {
    for (const command of group.commands || []) {
      const strokes = (command.chords || []).map((c) => parseStroke(c.chord)).filter(Boolean);
      out.set(command.command, strokes);
    }
  }
  return out;
}

// The first command whose stroke the event is, among the commands the window can run.
export function commandForEvent(strokes, event, runnable) {
  for (const [command, list] of strokes) {
    if (runnable && !runnable.has(command)) continue;
    if (list.some((s) => strokeMatches(s, event))) return command;
  }
  return null;
}
