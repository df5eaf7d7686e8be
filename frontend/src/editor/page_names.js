// Which pages the vault has, for telling a wiki link to a missing note from one that names a note.
// The same rule as the core's: a target with "/" names a page by its path without ".md", any other
// target by its title; both compared trimmed and lower-cased. No DOM or bridge here.

// The names of `pages` ([{rel_path, title}] as the core lists them).
export function pageNames(pages) {
  const titles = new Set();
  const paths = new Set();
  for (const page of pages) {
    titles.add(String(page.title).trim().toLowerCase());
    paths.add(pathKey(page.rel_path));
  }
  return { titles, paths };
}

const pathKey = (relPath) => String(relPath).replace(/\.md$/, '').trim().toLowerCase();

// Whether the note at `relPath` is one of the listed pages.
export function listsPath(names, relPath) {
  return names.paths.has(pathKey(relPath));
}

// Whether `target` (a link's page part, as written) names one of the pages.
export function namesPage(names, target) {
  const key = target.trim().toLowerCase();
  return key.includes('/') ? names.paths.has(key) : names.titles.has(key);
}

// Whether two listings (pageNames answers, or null for none) tell the same links apart: a listing
// taken again after a save of a note mostly names the same pages, and then no link's mark changes.
export function samePageNames(a, b) {
  if (a === null || b === null) return a === b;
  const same = (x, y) => x.size === y.size && [...x].every((v) => y.has(v));
  return same(a.titles, b.titles) && same(a.paths, b.paths);
}
