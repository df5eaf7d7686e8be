// What the palette opens with before anything is typed: the vault's recent pages (the session's
// list, newest first), then the commands by how often the palette ran them, most used first. The
// core keeps the recent pages; the counts of use are the page's own (kept in its local storage,
// beside the carets), so a page without storage just lists commands in the listing's order.

const USE_KEY = 'tovel.palette.use';
// Enough to keep the commands a person actually reaches for; the rest fall back to listing order.
export const MAX_KEPT_USES = 60;

// Counts as {id: {count, last}}; `last` is a running number, not a time, so no clock is needed
// and ties between equal counts go to the command run more recently.
export function noteUse(uses, id) {
  const next = { ...uses };
  const last = Math.max(0, ...Object.values(next).map((u) => u.last)) + 1;
  next[id] = { count: (next[id]?.count || 0) + 1, last };
  const ids = Object.keys(next);
  if (ids.length > MAX_KEPT_USES) {
    // The longest unused go first, so the command just run always stays.
    ids.sort((a, b) => next[a].last - next[b].last);
    for (const drop of ids.slice(0, ids.length - MAX_KEPT_USES)) delete next[drop];
  }
  return next;
}

// Keeps only well-formed counts, so a damaged stored value never breaks the palette.
export function readUses(text) {
  let parsed;
  try {
    parsed = JSON.parse(text ?? '{}');
  } catch (_) {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out = {};
  for (const [id, u] of Object.entries(parsed)) {
    if (Number.isInteger(u?.count) && u.count > 0 && Number.isInteger(u?.last) && u.last > 0) {
      out[id] = { count: u.count, last: u.last };
    }
  }
  return out;
}

// The entries most used first, then the listing's order for the ones never run.
export function byUse(entries, uses) {
  return entries
    .map((entry, index) => ({ entry, index, use: uses[entry.id] }))
    .sort((a, b) => (b.use?.count || 0) - (a.use?.count || 0) || (b.use?.last || 0) - (a.use?.last || 0) || a.index - b.index)
    .map((x) => x.entry);
}

const RECENT_SHOWN = 5;

// Recent pages as palette entries (shown only while nothing is typed): the session's paths that
// are still notes of the vault (`isNote`), the open one left out since opening it changes nothing.
export function recentPageEntries(paths, { isNote = () => true, open = null } = {}) {
  const out = [];
  const seen = new Set();
  for (const path of paths || []) {
    if (out.length === RECENT_SHOWN) break;
    if (typeof path !== 'string' || path === open || seen.has(path) || !isNote(path)) continue;
    seen.add(path);
    const name = path.split('/').pop().replace(/\.md$/i, '');
    out.push({ id: `page:${path}`, page: path, title: name, keywords: [], chords: [], group: path, onlyEmpty: true });
  }
  return out;
}

export function paletteOpening(commands, recentPaths, uses, options) {
  return [...recentPageEntries(recentPaths, options), ...byUse(commands, uses)];
}

export function loadUses() {
  try {
    return readUses(localStorage.getItem(USE_KEY));
  } catch (_) {
    return {};
  }
}

export function saveUse(id) {
  try {
    localStorage.setItem(USE_KEY, JSON.stringify(noteUse(loadUses(), id)));
  } catch (_) { /* a page without storage keeps no counts */ }
}
