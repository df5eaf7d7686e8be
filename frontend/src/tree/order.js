// The order people expect names in: case does not matter, and runs of digits compare as numbers, so
// "Untitled 2" comes before "Untitled 10". The tree and the quick switcher share it.
const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

// Names that collate alike (such as "a" and "A") still get one fixed order, so a redraw never swaps them.
export function compareNames(a, b) {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

// A folder's rows: its folders first, then its notes, each group in name order.
export function orderRows(folders, notes) {
  return {
    folders: [...folders].sort((a, b) => compareNames(a.name, b.name)),
    notes: [...notes].sort((a, b) => compareNames(a.name, b.name)),
  };
}

// Notes and folders as nested nodes: {name, path, fixed, deletable, folders: Map(name → node), notes}.
// `folders` are the core's folder rows, so a folder holding no note is still shown (with its "+").
export function buildTree(entries, folders = []) {
  const root = { name: '', path: '', fixed: false, deletable: false, folders: new Map(), notes: [] };
  const folderAt = (parts, upTo) => {
    let node = root;
    for (let i = 0; i < upTo; i++) {
      const path = parts.slice(0, i + 1).join('/');
      if (!node.folders.has(parts[i])) {
        node.folders.set(parts[i], { name: parts[i], path, fixed: false, deletable: true, folders: new Map(), notes: [] });
      }
      node = node.folders.get(parts[i]);
    }
    return node;
  };
  for (const folder of folders) {
    const parts = folder.rel_path.split('/');
    const node = folderAt(parts, parts.length);
    node.fixed = Boolean(folder.fixed);
    node.deletable = folder.deletable !== false;
  }
  for (const entry of entries) {
    const parts = entry.rel_path.split('/');
    folderAt(parts, parts.length - 1).notes.push(entry);
  }
  return root;
}

// The rows as shown, top to bottom, for the folders in `expanded`: [{kind, path, depth, name, open,
// deletable}], what a row draws. Arrow keys and the row window walk this list. Each node keeps its
// sorted rows, so opening a folder of a large vault does not sort every name again.
export function visibleRows(root, expanded) {
  const out = [];
  const walk = (node, depth) => {
    node.ordered ??= orderRows(node.folders.values(), node.notes);
    const { folders, notes } = node.ordered;
    for (const folder of folders) {
      const open = expanded.has(folder.path);
      out.push({ kind: 'folder', path: folder.path, depth, name: folder.name, open, deletable: folder.deletable });
      if (open) walk(folder, depth + 1);
    }
    for (const note of notes) out.push({ kind: 'note', path: note.rel_path, depth, name: note.name, open: false, deletable: true });
  };
  walk(root, 0);
  return out;
}

// The quick switcher's pages. With nothing typed the core lists pages by path; they are shown in the
// tree's name order instead. A cut-short list is kept as the core chose it, since sorting a cut would
// hide pages that belong before it. Typed words keep the core's ranking.
export function orderSuggestions(query, answer) {
  if (query.trim() !== '' || answer.truncated) return answer.hits;
  return [...answer.hits].sort((a, b) => compareNames(a.title, b.title) || compareNames(a.rel_path, b.rel_path));
}
