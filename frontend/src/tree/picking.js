// What the tree's pointer and menu do with rows, as plain functions over paths: the multi-selection,
// which rows a delete or a drag takes, where a dragged row may land, and the actions a row offers.

// The parent folder of a vault-relative path ("" for the vault's top).
export function parentOf(path) {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

const inside = (path, folder) => path.startsWith(folder + '/');

// The selection after a click on `path`. A plain click picks that row alone; a toggle click adds or
// takes away one row; a range click takes every shown row from the anchor to the clicked one.
// `rows` are the shown rows top to bottom (visibleRows). Answers {paths: Set, anchor}.
export function pick(current, anchor, path, { range = false, toggle = false } = {}, rows = []) {
  if (range && anchor !== null) {
    const order = rows.map((r) => r.path);
    const from = order.indexOf(anchor);
    const to = order.indexOf(path);
    if (from >= 0 && to >= 0) {
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      return { paths: new Set(order.slice(lo, hi + 1)), anchor };
    }
  }
  if (toggle) {
    const paths = new Set(current);
    if (paths.has(path)) paths.delete(path);
    else paths.add(path);
    return { paths, anchor: path };
  }
  return { paths: new Set([path]), anchor: path };
}

// The rows an action over a selection takes: a row inside a chosen folder goes with its folder, not
// on its own, so it is neither asked about twice nor moved out of the folder. Answers
// {folders, notes}, each in the order given.
export function outermost(paths, isFolder) {
  const list = [...paths];
  const folders = list.filter(isFolder);
  const covered = (p) => folders.some((f) => f !== p && inside(p, f));
  return {
    folders: folders.filter((f) => !covered(f)),
    notes: list.filter((p) => !isFolder(p) && !covered(p)),
  };
}

// What dropping the rows `paths` on `folder` moves: the outermost rows (see above) that are not in
// that folder already. Folders first, as the core reports a folder's notes moving with it. Whether a
// folder may go into itself is the core's to refuse, in its words.
export function dropMoves(paths, isFolder, folder) {
  const { folders, notes } = outermost(paths, isFolder);
  const away = (p) => parentOf(p) !== folder;
  return [...folders.filter(away).map((path) => ({ path, folder: true })), ...notes.filter(away).map((path) => ({ path, folder: false }))];
}

// How a note that went from `from` to `to` is put back: 'move' when only its folder changed (the
// core's undo of a move), 'rename' when only its name did (a rename back), null when both changed,
// which no one step undoes.
export function undoKind(from, to) {
  const name = (p) => p.slice(p.lastIndexOf('/') + 1);
  if (name(from) === name(to)) return from === to ? null : 'move';
  return parentOf(from) === parentOf(to) ? 'rename' : null;
}

// The question asked once before a selection goes to the trash. `contents` is what the core counts
// in a single folder ({notes, other_files}), when it could count it.
export function deleteQuestion({ folders, notes }, contents = null) {
  const count = folders.length + notes.length;
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  if (count === 1 && folders.length && contents) {
    const held = [];
    if (contents.notes.length) held.push(plural(contents.notes.length, 'note', 'notes'));
    if (contents.other_files) held.push(plural(contents.other_files, 'other file', 'other files'));
    const what = held.length ? `and the ${held.join(' and ')} in it` : '(it is empty)';
    return `Move the folder ${folders[0]} ${what} to the trash?`;
  }
  if (count === 1) {
    return folders.length ? `Move the folder ${folders[0]} and everything in it to the trash?` : `Move ${notes[0]} to the trash?`;
  }
  const parts = [];
  if (notes.length) parts.push(`${notes.length} note${notes.length === 1 ? '' : 's'}`);
  if (folders.length) parts.push(`${folders.length} folder${folders.length === 1 ? '' : 's'} with everything in them`);
  return `Move ${parts.join(' and ')} to the trash?`;
}

// The wiki link to a note, as written in another note: its vault path without ".md".
export function noteLink(relPath, { embed = false } = {}) {
  return `${embed ? '!' : ''}[[${relPath.replace(/\.md$/i, '')}]]`;
}

// The context menu of a row: [{id, label}] for what the core serves on that kind of row. A folder
// the core keeps (deletable false) offers no delete; a multi-selection offers what applies to all.
export function menuActions({ kind, deletable = true, count = 1 }) {
  if (count > 1) return [{ id: 'move', label: `Move ${count} items to…` }, { id: 'delete', label: `Delete ${count} items` }];
  if (kind === 'folder') {
    return [
      { id: 'newNote', label: 'New note here' },
      { id: 'newFolder', label: 'New folder here' },
      { id: 'rename', label: 'Rename' },
      { id: 'move', label: 'Move to…' },
      ...(deletable ? [{ id: 'delete', label: 'Delete' }] : []),
      { id: 'reveal', label: 'Reveal in file manager' },
    ];
  }
  return [
    { id: 'open', label: 'Open' },
    { id: 'openTab', label: 'Open in new tab' },
    { id: 'openPane', label: 'Open in a pane to the right' },
    { id: 'rename', label: 'Rename' },
    { id: 'move', label: 'Move to…' },
    { id: 'delete', label: 'Delete' },
    { id: 'reveal', label: 'Reveal in file manager' },
    { id: 'defaultApp', label: 'Open in default app' },
    { id: 'copyLink', label: 'Copy link' },
  ];
}
