// What the command palette lists: the key-map commands this window runs, titled and keyed as the
// core's key binding listing has them, and the window's own views that no key-map command opens;
// then which of them the typed words pick, best first. No page or DOM here, so it is tested alone.

// The window's views without a key-map command of their own. Ids are the window's, not the core's.
export const WINDOW_VIEWS = [
  { id: 'view.history', title: 'History of the open note', keywords: ['history', 'versions', 'revisions', 'restore', 'diff', 'changes'] },
  { id: 'view.deleted', title: 'Deleted notes', keywords: ['deleted', 'removed', 'trash', 'restore', 'history', 'undelete'] },
  { id: 'view.graph', title: 'Open the graph', keywords: ['graph', 'links', 'map', 'network', 'connections'] },
  { id: 'view.storage', title: 'Open storage', keywords: ['storage', 'assets', 'attachments', 'unused', 'files', 'clean', 'space'] },
  { id: 'view.unresolved', title: 'Unresolved links', keywords: ['unresolved', 'missing', 'broken', 'dangling', 'links', 'notes', 'pages', 'create'] },
  { id: 'vault.rescan', title: 'Rescan vault', keywords: ['rescan', 'reindex', 'refresh', 'index', 'scan', 'vault', 'reload', 'files', 'disk'] },
  { id: 'update.step', title: 'Download, install or restart into the update', keywords: ['update', 'upgrade', 'download', 'install', 'restart', 'release', 'new', 'version'] },
  { id: 'update.whatsNew', title: "What's new in this version", keywords: ['whats', 'new', 'release', 'notes', 'changes', 'version', 'update'] },
  { id: 'update.settings', title: 'Update settings', keywords: ['update', 'updates', 'check', 'release', 'settings', 'version'] },
  { id: 'reminders.settings', title: 'Reminder settings', keywords: ['reminders', 'remind', 'notifications', 'notify', 'due', 'time', 'settings'] },
  { id: 'app.saveDiagnostics', title: 'Save diagnostics log…', keywords: ['diagnostics', 'log', 'logs', 'bug', 'report', 'save', 'export', 'support'] },
  { id: 'view.transcript', title: 'Transcript of the recording here', keywords: ['transcript', 'transcribe', 'insert', 'voice', 'recording', 'dictation', 'speech'] },
];

// Entries as {id, title, keywords, chords (shown labels), group} in the listing's order, for the
// commands among `runnable` (ids the window can run), then `views`. A runnable command the listing
// does not carry (held back by a module, say) is left out: the core does not offer it.
export function paletteEntries(listing, runnable, views = WINDOW_VIEWS) {
  const out = [];
  const seen = new Set();
  for (const group of listing?.groups || []) {
    for (const command of group.commands || []) {
      if (!runnable.has(command.command) || seen.has(command.command) || command.deprecated) continue;
      seen.add(command.command);
      const shown = command.shownChords || command.chords || [];
      out.push({
        id: command.command,
        title: command.title || command.command,
        keywords: command.keywords || [],
        chords: shown.map((c) => c.label || c.chord).filter(Boolean),
        group: group.title || '',
      });
    }
  }
  for (const view of views) if (!seen.has(view.id)) out.push({ ...view, chords: view.chords || [], group: 'Views' });
  return out;
}

const words = (text) => String(text).toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);

// How well one typed word fits an entry: 0 when it does not. A title word it starts beats a
// keyword it starts, which beats a part of the title or of the command's id.
function wordScore(word, entry) {
  const titleWords = words(entry.title);
  if (titleWords.includes(word)) return 8;
  if (titleWords.some((w) => w.startsWith(word))) return 6;
  const keywords = entry.keywords.flatMap(words);
  if (keywords.includes(word)) return 5;
  if (keywords.some((w) => w.startsWith(word))) return 4;
  if (entry.title.toLowerCase().includes(word)) return 2;
  if (entry.id.toLowerCase().includes(word)) return 1;
  return 0;
}

// The entries every typed word fits, best first (the listing's order among equals); all of them,
// in order, when nothing is typed. Entries marked `onlyEmpty` (the recent pages) are shown only
// then: once words are typed, the page suggestions below the commands list the pages.
export function rankEntries(entries, query) {
  const typed = words(query);
  if (typed.length === 0) return entries.slice();
  const scored = [];
  entries.forEach((entry, index) => {
    if (entry.onlyEmpty) return;
    let total = 0;
    for (const word of typed) {
      const s = wordScore(word, entry);
      if (s === 0) return;
      total += s;
    }
    // The title beginning with the first typed word counts a little more ("open" → "Open tasks").
    if (words(entry.title)[0]?.startsWith(typed[0])) total += 1;
    scored.push({ entry, total, index });
  });
  scored.sort((a, b) => b.total - a.total || a.index - b.index);
  return scored.map((s) => s.entry);
}
