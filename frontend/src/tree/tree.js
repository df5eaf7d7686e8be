// The file tree: the vault's notes grouped by folder, with creating, renaming and deleting notes and
// folders. Names are asked for in place (no modal prompts), and every change goes through the core.
import { invoke } from '../bridge.js';
import { failureText } from '../history/timeline.js';
import { clear, h } from '../ui/dom.js';
import { buildTree, compareNames, visibleRows } from './order.js';
import { deleteQuestion, dropMoves, menuActions, noteLink, outermost, parentOf, pick, undoKind } from './picking.js';
import { RowMenu } from './row_menu.js';
import { rowWindow, scrollToShow } from './row_window.js';

// What a row dragged inside the window carries: its paths, for the tree's own folders to take.
const ROWS_TYPE = 'application/x-tovel-rows';
// Each kind's tools: what the button does, its mark and its title.
const FOLDER_TOOLS = [['newNote', '+', 'New note here'], ['renameFolder', '✎', 'Rename folder'], ['deleteFolder', '×', 'Delete folder']];
const NOTE_TOOLS = [['renameNote', '✎', 'Rename note'], ['move', '⇢', 'Move to another folder'], ['deleteNote', '×', 'Move to the trash']];
// Rows drawn above and below the view: enough for a scroll by a wheel step to find them drawn, few
// enough that a folder toggled at the top draws little more than a view of rows.
const ROW_MARGIN = 3;

export { buildTree } from './order.js';

export class FileTree {
  // ask(text, choices) puts a question to the user (the window's notice).
  constructor(el, { onOpen, onError, onChanged, ask, onInfo }) {
    this.el = el;
    this.ask = ask || ((text, choices) => choices[0].run());
    this.onInfo = onInfo || (() => {});
    this.folderRows = [];
    // The multi-selection (Shift+click takes a range, Ctrl+Shift+click one more row) and its anchor.
    this.picked = new Set();
    this.anchor = null;
    this.menu = new RowMenu();
    el.addEventListener('keydown', (e) => this.key(e));
    el.addEventListener('contextmenu', (e) => this.contextMenu(e));
    el.addEventListener('dragstart', (e) => this.dragStart(e));
    el.addEventListener('dragover', (e) => this.dragOver(e));
    el.addEventListener('dragleave', (e) => e.target.closest?.('.tree-row')?.classList.remove('drop-target'));
    el.addEventListener('drop', (e) => this.drop(e));
    this.onOpen = onOpen;
    this.onError = onError;
    this.onChanged = onChanged || (() => {});
    this.vaultId = null;
    this.entries = [];
    this.expanded = new Set();
    this.selected = null;
    // The flat list of shown rows, the drawn ones by path, and the rows' height (measured once drawn).
    this.rows = [];
    this.rowIndex = new Map();
    this.drawn = new Map();
    this.list = null;
    this.rowHeight = 24;
    // Rows out of the window, kept to be filled again (a row takes either kind).
    this.spare = [];
    el.addEventListener('click', (e) => this.click(e));
    let pending = false;
    const redraw = () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => { pending = false; this.drawWindow(); });
    };
    el.addEventListener('scroll', redraw, { passive: true });
    if (typeof ResizeObserver === 'function') new ResizeObserver(redraw).observe(el);
  }

  async load(vaultId) {
    this.vaultId = vaultId;
    try {
      [this.entries, this.folderRows] = await Promise.all([
        invoke('list_markdown', { vaultId, treeOnly: true }),
        invoke('list_folders', { vaultId, treeOnly: true }),
      ]);
    } catch (err) {
      this.entries = [];
      this.folderRows = [];
      this.onError(err, 'The notes could not be listed');
    }
    this.render();
  }

  select(relPath) {
    this.selected = relPath;
    if (relPath) {
      const parts = relPath.split('/');
      for (let i = 1; i < parts.length; i++) this.expanded.add(parts.slice(0, i).join('/'));
    }
    this.render();
  }

  // Draws the rows in view. The rows are one flat list over the open folders, each row a fixed
  // height; only the rows in view (and a margin) are in the page, and a row already drawn is kept
  // unless what it shows changed, so a change in a large vault touches a few rows, not all of them.
  render() {
    // A name being typed is never swept away by a refresh; the tree redraws once it is done.
    if (this.editing) {
      this.redrawAfterEdit = true;
      return;
    }
    for (const child of [...this.el.children]) if (child !== this.list) child.remove();
    if (!this.vaultId) {
      this.forgetRows();
      return;
    }
    if (this.rowsStale) this.forgetRows();
    if (this.builtFrom !== this.entries || this.builtFolders !== this.folderRows) {
      this.root = buildTree(this.entries, this.folderRows);
      this.builtFrom = this.entries;
      this.builtFolders = this.folderRows;
    }
    this.rows = visibleRows(this.root, this.expanded);
    this.rowIndex = new Map(this.rows.map((r, i) => [r.path, i]));
    this.picked = new Set([...this.picked].filter((p) => this.rowIndex.has(p)));
    if (!this.list) {
      this.list = h('ul', { class: 'tree-list', role: 'tree', 'aria-multiselectable': 'true' });
      this.el.append(this.list);
    }
    this.drawWindow();
    if (this.entries.length === 0 && this.folderRows.length === 0) this.el.append(h('p', { class: 'tree-empty' }, 'No notes yet.'));
  }

  // Drops every drawn row (after a name field took a row's place, or when no vault is open).
  forgetRows() {
    this.rowsStale = false;
    this.drawn.clear();
    if (this.list) clear(this.list);
    this.list?.style.removeProperty('padding-top');
    this.list?.style.removeProperty('padding-bottom');
  }

  // Where the rows start inside the scrolled content, and the window of rows to draw there.
  windowNow() {
    const offset = this.list.getBoundingClientRect().top - this.el.getBoundingClientRect().top + this.el.scrollTop;
    const view = { scrollTop: this.el.scrollTop, viewHeight: this.el.clientHeight, rowHeight: this.rowHeight, offset };
    return { view, ...rowWindow({ ...view, count: this.rows.length, margin: ROW_MARGIN }) };
  }

  // Puts the rows of the window in the list in order: a drawn row whose look is unchanged stays, a
  // changed one is filled again in place, and a row whose path left the window is filled for a path
  // coming into it where it stands, so a folder toggled or a scroll moves no element in the page
  // and makes none. The spacing above and below stands for the rows not drawn, so the scroll bar
  // is the whole list's.
  drawWindow() {
    if (!this.list || this.editing) return;
    const focused = this.list.contains(document.activeElement) ? document.activeElement.closest('.tree-row')?.dataset.path : null;
    const { start, end } = this.windowNow();
    const wanted = new Set();
    for (let i = start; i < end; i++) wanted.add(this.rows[i].path);
    // Drawn rows whose path is no longer in the window, free to show another.
    const leaving = [];
    for (const [path, li] of this.drawn) if (!wanted.has(path)) leaving.push(li);
    // The row holding the keyboard's focus is not filled for another path under it.
    const taken = new Set(focused ? [document.activeElement.closest('li')] : []);
    const free = (li) => li?.kind && !wanted.has(li.path) && !taken.has(li);
    const keep = new Map();
    let cursor = this.list.firstChild;
    for (let i = start; i < end; i++) {
      const row = this.rows[i];
      const look = this.lookOf(row);
      let li = this.drawn.get(row.path);
      if (!li) {
        if (free(cursor)) li = cursor;
        while (!li && leaving.length) {
          const next = leaving.pop();
          if (free(next)) li = next;
        }
        li ??= this.spare.pop() || this.makeRow();
        taken.add(li);
      }
      if (li.look !== look) {
        this.fillRow(li, row);
        li.look = look;
      }
      keep.set(row.path, li);
      if (li === cursor) cursor = cursor.nextSibling;
      else this.list.insertBefore(li, cursor);
    }
    while (cursor) {
      const next = cursor.nextSibling;
      cursor.remove();
      // Rows that left the page are filled again for the next rows to come into it.
      if (cursor.kind && this.spare.length < 64) this.spare.push(cursor);
      cursor = next;
    }
    this.drawn = keep;
    this.list.style.paddingTop = `${start * this.rowHeight}px`;
    this.list.style.paddingBottom = `${(this.rows.length - end) * this.rowHeight}px`;
    // A row that left the page under the keyboard's focus (a range picked by Shift+arrows moves it)
    // takes the focus back where it is drawn now.
    if (focused && !this.list.contains(document.activeElement)) this.focusDrawn(focused);
    // The rows' height follows the font settings: measured on a drawn row, and the window drawn again
    // when it differs from the one assumed.
    const measured = this.list.firstChild?.getBoundingClientRect().height;
    if (measured > 0 && Math.abs(measured - this.rowHeight) > 0.5) {
      this.rowHeight = measured;
      this.drawWindow();
    }
  }

  // What a row shows, as one string: a row is filled again only when this changes. The path is part
  // of it, since a kept row may be filled for another path.
  lookOf(row) {
    return `${row.kind}|${row.path}|${row.name}|${row.depth}|${row.open}|${row.deletable}|${row.path === this.selected}|`
      + `${this.picked.has(row.path)}|${this.pickedClass(row.path)}|${this.syncMarks?.has(row.path)}`;
  }

  // Notes that wait for a sync decision carry a mark; the rows are drawn again when the set changes.
  setSyncMarks(paths) {
    const next = new Set(paths);
    if (this.syncMarks && next.size === this.syncMarks.size && [...next].every((p) => this.syncMarks.has(p))) return;
    this.syncMarks = next;
    if (this.list) this.drawWindow();
  }

  // An empty row; fillRow makes it a folder's or a note's and gives it a row's path, name and
  // state. The buttons say what they do in data-act, and one listener on the tree does it for the
  // row they are in.
  makeRow() {
    const tool = () => h('button', { class: 'icon' });
    const row = h('div', { class: 'tree-row', draggable: 'true' }, h('button'), h('span', { class: 'tree-tools' }, tool(), tool(), tool()));
    const li = h('li', { role: 'treeitem' }, row);
    li.kind = null;
    li.main = row.firstChild;
    li.toolBox = row.lastChild;
    li.tools = [...li.toolBox.children];
    return li;
  }

  // The parts of a row that follow its kind alone: its main button and its tools.
  setKind(li, kind) {
    li.kind = kind;
    const folder = kind === 'folder';
    li.main.className = folder ? 'tree-toggle' : 'tree-open';
    li.main.dataset.act = folder ? 'toggle' : 'open';
    (folder ? FOLDER_TOOLS : NOTE_TOOLS).forEach(([act, text, title], i) => {
      const button = li.tools[i];
      button.dataset.act = act;
      button.textContent = text;
      button.title = title;
    });
    if (!folder) {
      li.removeAttribute('aria-expanded');
      li.main.removeAttribute('aria-expanded');
      if (li.tools[2].parentNode !== li.toolBox) li.toolBox.append(li.tools[2]);
    }
  }

  fillRow(li, row) {
    const { path } = row;
    if (li.kind !== row.kind) this.setKind(li, row.kind);
    const { main } = li;
    li.path = path;
    li.setAttribute('aria-level', String(row.depth + 1));
    li.setAttribute('aria-selected', String(this.picked.has(path)));
    li.style.setProperty('padding-left', `calc(var(--tv-space-3) * ${row.depth})`);
    li.firstChild.dataset.path = path;
    main.title = path;
    const [first, second, third] = li.tools;
    if (row.kind === 'folder') {
      li.firstChild.className = 'tree-row tree-folder' + this.pickedClass(path);
      li.setAttribute('aria-expanded', String(row.open));
      main.setAttribute('aria-expanded', String(row.open));
      main.textContent = (row.open ? '▾ ' : '▸ ') + row.name;
      first.setAttribute('aria-label', `New note in ${path}`);
      second.setAttribute('aria-label', `Rename folder ${path}`);
      third.setAttribute('aria-label', `Delete folder ${path}`);
      // A folder that may not be deleted has no delete button (the menu asks the row for it).
      if (!row.deletable) third.remove();
      else if (third.parentNode !== li.toolBox) li.toolBox.append(third);
    } else {
      const marked = Boolean(this.syncMarks?.has(path));
      li.firstChild.className = 'tree-row tree-note' + (path === this.selected ? ' selected' : '') + this.pickedClass(path)
        + (marked ? ' sync-decision' : '');
      main.textContent = row.name;
      main.title = marked ? `${path} — waits for a sync decision` : path;
      first.setAttribute('aria-label', `Rename ${path}`);
      second.setAttribute('aria-label', `Move ${path}`);
      third.setAttribute('aria-label', `Delete ${path}`);
    }
  }

  // A click on a row's button, by what the button does and the row it is in.
  click(e) {
    const button = e.target.closest?.('button[data-act]');
    const rowEl = button?.closest('.tree-row');
    const path = rowEl?.dataset.path;
    const row = path === undefined ? undefined : this.rows[this.rowIndex.get(path)];
    if (!row || !this.list?.contains(rowEl)) return;
    switch (button.dataset.act) {
      case 'toggle':
        if (this.pickClick(e, path)) return;
        if (row.open) this.expanded.delete(path); else this.expanded.add(path);
        this.render();
        return;
      case 'open':
        if (this.pickClick(e, path)) return;
        this.onOpen(path, { newTab: e.ctrlKey || e.metaKey });
        return;
      case 'newNote': this.newNoteIn(path); return;
      case 'renameFolder': this.askName(rowEl, row.name, (name) => this.renameFolder(path, name)); return;
      case 'deleteFolder': this.confirmDeleteFolder(path); return;
      case 'renameNote': this.askName(rowEl, row.name, (name) => this.renameNote(path, name)); return;
      case 'move': this.askFolder(rowEl, path); return;
      case 'deleteNote': this.confirmDeleteNote(path); return;
      default:
    }
  }

  pickedClass(path) {
    return this.picked.size > 1 && this.picked.has(path) ? ' picked' : '';
  }

  // A click with Shift (a range from the anchor) or Ctrl+Shift (one row more or less) changes the
  // multi-selection and does nothing else; a plain click starts it afresh at its row and goes on.
  // Ctrl alone stays the new-tab click.
  pickClick(e, path) {
    const range = e.shiftKey && !(e.ctrlKey || e.metaKey);
    const toggle = e.shiftKey && (e.ctrlKey || e.metaKey);
    ({ paths: this.picked, anchor: this.anchor } = pick(this.picked, this.anchor, path, { range, toggle }, this.rows));
    if (!range && !toggle) return false;
    this.render();
    this.focusRow(path);
    return true;
  }

  // A test for folder paths, built once for a batch of rows.
  folderTest() {
    const folders = new Set(this.folders());
    return (path) => folders.has(path);
  }

  // The rows an action on `path` takes: the whole multi-selection when the row is part of it.
  targetsOf(path) {
    return this.picked.size > 1 && this.picked.has(path) ? [...this.picked] : [path];
  }

  contextMenu(e) {
    const row = e.target.closest?.('.tree-row');
    if (!row?.dataset.path || e.target.tagName === 'INPUT') return;
    e.preventDefault();
    this.openMenu(row, e.clientX, e.clientY);
  }

  // The menu for a row (the keyboard's menu key opens it under the row).
  openMenu(row, x, y) {
    const path = row.dataset.path;
    if (!this.picked.has(path)) { this.picked = new Set([path]); this.anchor = path; }
    const targets = this.targetsOf(path);
    const folder = row.classList.contains('tree-folder');
    const deletable = !folder || Boolean(row.querySelector('[aria-label^="Delete folder"]'));
    const actions = menuActions({ kind: folder ? 'folder' : 'note', deletable, count: targets.length });
    this.menu.open(actions, { x, y, label: targets.length > 1 ? `${targets.length} items` : path,
      run: (id) => this.runAction(id, path, targets, folder),
      onClose: () => this.focusRow(path) });
  }

  // The row of `path`, scrolled into the drawn window first when it is shown but out of view.
  rowOf(path) {
    const index = this.rowIndex.get(path);
    if (index !== undefined && !this.drawn.has(path) && this.list && !this.editing) {
      const { view } = this.windowNow();
      this.el.scrollTop = scrollToShow({ index, ...view });
      this.drawWindow();
    }
    return this.drawnRow(path);
  }

  // The row of `path` when it is drawn now.
  drawnRow(path) {
    return this.drawn.get(path)?.querySelector('.tree-row') || null;
  }

  async runAction(id, path, targets, folder) {
    const row = () => this.rowOf(path);
    const name = path.split('/').pop();
    switch (id) {
      case 'open': return this.onOpen(path);
      case 'openTab': return this.onOpen(path, { newTab: true });
      case 'openPane': return this.onOpen(path, { pane: 'right' });
      case 'newNote': return this.newNoteIn(path);
      case 'newFolder': return this.askNewFolder(path);
      case 'rename':
        if (folder) return this.askName(row(), name, (next) => this.renameFolder(path, next));
        return this.askName(row(), name.replace(/\.md$/i, ''), (next) => this.renameNote(path, next));
      case 'move': return this.askFolder(row(), targets);
      case 'delete': return this.confirmDelete(targets);
      case 'reveal': return this.tell(() => invoke('reveal_in_file_manager', { vaultId: this.vaultId, relPath: path }), `${path} could not be shown in the file manager`);
      case 'defaultApp': return this.tell(() => invoke('open_in_default_app', { vaultId: this.vaultId, relPath: path }), `${path} could not be opened in another program`);
      case 'copyLink': {
        const text = noteLink(path);
        if (await this.tell(() => invoke('copy_text', { text }), 'The link could not be copied')) this.onInfo(`Copied ${text}`);
        return undefined;
      }
      default: return undefined;
    }
  }

  // A command that changes nothing in the tree: its refusal shown, true when it went through.
  async tell(action, context) {
    try {
      await action();
      return true;
    } catch (err) {
      this.onError(err, context);
      return false;
    }
  }

  // A name field under a folder for a new folder inside it.
  askNewFolder(parent) {
    this.expanded.add(parent);
    this.render();
    const row = this.rowOf(parent);
    const input = this.nameField('', `New folder in ${parent}`, async (name) => {
      const made = await this.run(() => invoke('create_folder', { vaultId: this.vaultId, parent, name }), 'The folder could not be created');
      if (made) { this.expanded.add(made); this.render(); }
    });
    input.placeholder = 'Folder name';
    row?.after(input);
    input.focus();
  }

  // A name field: Enter commits, Escape or leaving the field cancels, and the tree redraws.
  nameField(initial, label, commit) {
    const input = h('input', { class: 'tree-name', type: 'text', value: initial, 'aria-label': label });
    this.editing = true;
    // The field takes a row's place or sits among the rows: they are all drawn afresh afterwards.
    this.rowsStale = true;
    const restore = () => {
      this.editing = false;
      this.render();
    };
    input.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') restore();
      if (e.key === 'Enter') {
        e.preventDefault();
        const name = input.value;
        input.disabled = true;
        this.editing = false;
        await commit(name);
      }
    });
    input.addEventListener('blur', () => { if (!input.disabled) restore(); });
    return input;
  }

  // Replaces a row with a name field.
  askName(row, initial, commit) {
    const input = this.nameField(initial, 'Name', commit);
    row.replaceWith(h('div', { class: 'tree-row' }, input));
    input.focus();
    input.select();
  }

  // The vault's folders, for choosing where a note goes ("" is the vault's top).
  folders() {
    const out = new Set(['']);
    for (const entry of this.entries) {
      const parts = entry.rel_path.split('/');
      for (let i = 1; i < parts.length; i++) out.add(parts.slice(0, i).join('/'));
    }
    for (const folder of this.folderRows) out.add(folder.rel_path);
    return [...out].sort(compareNames);
  }

  // Replaces a row with a folder field offering the vault's folders, for moving that row (or the
  // multi-selection it belongs to); an empty field means the vault's top.
  askFolder(row, paths) {
    const targets = Array.isArray(paths) ? paths : [paths];
    const listId = 'tree-folder-choices';
    document.getElementById(listId)?.remove();
    const choices = h('datalist', { id: listId }, this.folders().filter(Boolean).map((f) => h('option', { value: f })));
    const here = parentOf(targets[0]);
    this.askName(row, here, (folder) => this.moveRows(targets, folder.trim().replace(/^\/+|\/+$/g, '')));
    const input = this.el.querySelector('input.tree-name');
    if (input) {
      input.setAttribute('list', listId);
      input.setAttribute('aria-label', targets.length > 1 ? `Folder for ${targets.length} items` : `Folder for ${targets[0]}`);
      input.placeholder = 'Folder (empty for the top)';
      input.after(choices);
    }
  }

  // Moves rows into a folder, each through its command; the first refusal is shown in the core's
  // words and the rest still move. One note moved alone keeps the move's undo notice.
  async moveRows(paths, folder) {
    const moves = dropMoves(paths, this.folderTest(), folder);
    if (moves.length === 0) { this.render(); return; }
    if (moves.length === 1 && !moves[0].folder) return this.moveNote(moves[0].path, folder);
    if (moves.length === 1) return this.moveFolder(moves[0].path, folder);
    const failures = [];
    const done = [];
    for (const move of moves) {
      try {
        const reply = move.folder
          ? await invoke('move_folder', { vaultId: this.vaultId, relPath: move.path, newParent: folder })
          : await invoke('move_file', { vaultId: this.vaultId, relPath: move.path, newParent: folder });
        done.push({ move, reply });
      } catch (err) {
        failures.push([move.path, err]);
      }
    }
    await this.load(this.vaultId);
    this.onChanged();
    for (const { move, reply } of done) {
      // The open note follows before the notice shows, since opening a note clears the notice.
      if (move.folder) await this.onFolderRenamed?.(reply);
      else await this.onMovedQuietly?.(move.path, reply.entry.rel_path);
    }
    if (failures.length) {
      this.onError(failures[0][1], `${failures[0][0]} could not be moved${failures.length > 1 ? ` (and ${failures.length - 1} more)` : ''}`);
      return;
    }
    const vaultId = this.vaultId;
    this.ask(`Moved ${done.length} items to ${folder || 'the top of the vault'}.`, [
      { label: 'Undo', run: () => this.moveBack(vaultId, done) },
      { label: 'Dismiss', run: () => {} },
    ]);
  }

  // Puts back rows moved together: each note through the core's undo of its move, each folder by the
  // move the other way. A row that cannot go back is named in the core's words; the others still go.
  async moveBack(vaultId, done) {
    if (vaultId !== this.vaultId) return;
    let failure = null;
    for (const { move, reply } of done) {
      try {
        if (move.folder) {
          await this.onFolderRenamed?.(await invoke('move_folder', { vaultId, relPath: reply.rel_path, newParent: parentOf(move.path) }));
        } else {
          const to = reply.entry.rel_path;
          await invoke('undo_move', { vaultId, from: move.path, to, identity: reply.identity });
          await this.onMovedQuietly?.(to, move.path);
        }
      } catch (err) {
        failure ??= [move.path, err];
      }
    }
    await this.load(vaultId);
    this.onChanged();
    if (failure) this.onError(failure[1], `${failure[0]} could not be moved back`);
  }

  async moveNote(relPath, newParent) {
    const reply = await this.run(() => invoke('move_file', { vaultId: this.vaultId, relPath, newParent }), 'The note could not be moved');
    if (reply) this.onMoved?.(relPath, reply.entry.rel_path, reply.identity);
  }

  async moveFolder(relPath, newParent) {
    const reply = await this.run(() => invoke('move_folder', { vaultId: this.vaultId, relPath, newParent }), `The folder ${relPath} could not be moved`);
    if (!reply) return;
    this.expanded.add(reply.rel_path);
    this.render();
    await this.onFolderRenamed?.(reply);
    // The way back is the same move the other way; the core refuses it in its words when the old
    // place is taken meanwhile.
    const back = parentOf(relPath);
    this.ask(`${relPath} is now ${reply.rel_path}.`, [
      { label: 'Undo', run: () => this.moveFolder(reply.rel_path, back) },
      { label: 'Dismiss', run: () => {} },
    ]);
  }

  // Puts a moved note back where it was (refused when the note changed place again), or a renamed
  // one back under its old name; answers the note's entry there.
  async undoMove(from, to, identity) {
    if (undoKind(from, to) === 'rename') {
      const oldName = from.slice(from.lastIndexOf('/') + 1).replace(/\.md$/i, '');
      const reply = await this.run(() => invoke('rename_file', { vaultId: this.vaultId, relPath: to, newName: oldName, quiesced: false }),
        `${to} could not be renamed back`);
      return reply?.entry;
    }
    return this.run(() => invoke('undo_move', { vaultId: this.vaultId, from, to, identity }), `${to} could not be moved back`);
  }

  async run(action, context) {
    try {
      const result = await action();
      await this.load(this.vaultId);
      this.onChanged();
      return result;
    } catch (err) {
      this.onError(err, context);
      this.render();
      return undefined;
    }
  }

  async newNote(how = {}) {
    const entry = await this.run(() => invoke('create_note_in_folder', { vaultId: this.vaultId, parent: '' }), 'The note could not be created');
    if (entry) this.onOpen(entry.rel_path, how);
  }

  async newNoteIn(folder) {
    const entry = await this.run(() => invoke('create_note_in_folder', { vaultId: this.vaultId, parent: folder }), 'The note could not be created');
    if (entry) this.onOpen(entry.rel_path);
  }

  async createTitled(name) {
    const entry = await this.run(() => invoke('create_file', { vaultId: this.vaultId, name }), 'The note could not be created');
    if (entry) this.onOpen(entry.rel_path);
  }

  async newFolder(name) {
    return this.run(() => invoke('create_folder', { vaultId: this.vaultId, parent: '', name }), 'The folder could not be created');
  }

  async renameNote(relPath, newName) {
    const reply = await this.run(() => invoke('rename_file', { vaultId: this.vaultId, relPath, newName, quiesced: false }), 'The note could not be renamed');
    if (reply) this.onMoved?.(relPath, reply.entry.rel_path, null);
  }

  async renameFolder(relPath, newName) {
    const reply = await this.run(() => invoke('rename_folder', { vaultId: this.vaultId, relPath, newName }), 'The folder could not be renamed');
    if (reply) this.onFolderRenamed?.(reply);
  }

  // Keyboard: arrows walk the shown rows (Right opens a folder, Left closes it), Enter opens (the
  // focused button's own click), F2 renames, Delete asks and deletes.
  key(e) {
    if (e.target.tagName === 'INPUT' || !this.vaultId) return;
    const row = e.target.closest?.('.tree-row');
    const path = row?.dataset.path;
    if (!path) return;
    const isFolder = row.classList.contains('tree-folder');
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const rows = this.rows;
      const at = this.rowIndex.get(path) ?? -1;
      const next = rows[Math.min(Math.max(at + (e.key === 'ArrowDown' ? 1 : -1), 0), rows.length - 1)];
      if (!next) return;
      // Shift+arrows grow the multi-selection from its anchor, as Shift+click does.
      if (e.shiftKey) {
        if (this.anchor === null || !this.picked.has(path)) { this.picked = new Set([path]); this.anchor = path; }
        ({ paths: this.picked, anchor: this.anchor } = pick(this.picked, this.anchor, next.path, { range: true }, rows));
        this.render();
      }
      this.focusRow(next.path);
    } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      e.preventDefault();
      const box = row.getBoundingClientRect();
      this.openMenu(row, box.left + 16, box.bottom);
    } else if ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && isFolder) {
      e.preventDefault();
      if (e.key === 'ArrowRight') this.expanded.add(path);
      else this.expanded.delete(path);
      this.render();
      this.focusRow(path);
    } else if (e.key === 'F2') {
      e.preventDefault();
      const name = path.split('/').pop();
      if (isFolder) this.askName(row, name, (next) => this.renameFolder(path, next));
      else this.askName(row, name.replace(/\.md$/i, ''), (next) => this.renameNote(path, next));
    } else if (e.key === 'Delete') {
      e.preventDefault();
      if (this.picked.size > 1 && this.picked.has(path)) this.confirmDelete([...this.picked]);
      else if (isFolder) {
        if (row.querySelector('[aria-label^="Delete folder"]')) this.confirmDeleteFolder(path);
      } else this.confirmDeleteNote(path);
    } else if (e.key === 'Escape' && this.picked.size > 1) {
      this.picked = new Set([path]);
      this.render();
      this.focusRow(path);
    }
  }

  focusRow(path) {
    this.rowOf(path)?.querySelector('.tree-toggle, .tree-open')?.focus();
  }

  focusDrawn(path) {
    this.drawnRow(path)?.querySelector('.tree-toggle, .tree-open')?.focus();
  }

  // Several rows to the trash after one question: the notes in one delete_files call, each chosen
  // folder on its own. The notice then names what failed, in the core's words, and offers Undo for
  // the notes whose history keeps them.
  confirmDelete(paths) {
    const plan = outermost(paths, this.folderTest());
    if (plan.folders.length + plan.notes.length === 1) {
      if (plan.notes.length) return this.confirmDeleteNote(plan.notes[0]);
      return this.confirmDeleteFolder(plan.folders[0]);
    }
    return this.ask(deleteQuestion(plan), [
      { label: 'Delete', primary: true, run: () => this.deleteRows(plan) },
      { label: 'Cancel', run: () => this.focusRow(paths[0]) },
    ]);
  }

  async deleteRows({ folders, notes }) {
    const vaultId = this.vaultId;
    const failed = [];
    const kept = new Set();
    if (notes.length) {
      try {
        const failures = await invoke('delete_files', { vaultId, relPaths: notes });
        for (const f of failures) {
          kept.add(f.rel_path);
          failed.push(`${f.rel_path} (${failureText(f.reason_spec)})`);
        }
      } catch (err) {
        this.onError(err, 'The notes could not be moved to the trash');
        return this.load(vaultId);
      }
    }
    const gone = notes.filter((n) => !kept.has(n));
    const goneNotes = [...gone];
    for (const folder of folders) {
      try {
        goneNotes.push(...await invoke('delete_folder', { vaultId, relPath: folder }));
        gone.push(folder);
      } catch (err) {
        failed.push(`${folder} (${err?.message || String(err)})`);
      }
    }
    this.picked = new Set();
    await this.load(vaultId);
    this.onChanged();
    for (const path of gone) this.onDeleted?.(path);
    const back = await this.deletedPages(goneNotes);
    const said = `${gone.length} item${gone.length === 1 ? ' was' : 's were'} moved to the trash.`
      + (failed.length ? ` Not deleted: ${failed.join('; ')}.` : '');
    this.ask(said, [
      ...(back.length ? [{ label: 'Undo', primary: true, run: () => this.restoreAll(vaultId, back) }] : []),
      { label: 'Dismiss', run: () => {} },
    ]);
  }

  // The kept history of each of `paths` just deleted: [{page, relPath}] for those history holds.
  async deletedPages(paths) {
    if (paths.length === 0) return [];
    let deleted;
    try {
      deleted = await invoke('history_deleted', { vaultId: this.vaultId });
    } catch {
      return [];
    }
    const out = [];
    for (const relPath of paths) {
      const page = deleted.filter((p) => p.path === relPath).sort((a, b) => b.retired_at_ms - a.retired_at_ms)[0];
      if (page) out.push({ page, relPath });
    }
    return out;
  }

  async restoreAll(vaultId, back) {
    if (vaultId !== this.vaultId) return;
    const failed = [];
    for (const { page, relPath } of back) {
      try {
        await invoke('history_restore_deleted', { vaultId, pageId: page.id, relPath });
      } catch (err) {
        failed.push([relPath, err]);
      }
    }
    await this.load(vaultId);
    this.onChanged();
    if (failed.length) this.onError(failed[0][1], `${failed[0][0]} could not be brought back`);
  }

  // Dragging rows: the tree's own type carries the paths (the picked rows when the dragged one is
  // among them); the text is the note's link, or its embed when Alt is held, for the editor to take.
  dragStart(e) {
    const row = e.target.closest?.('.tree-row');
    if (!row?.dataset.path || !e.dataTransfer) return;
    const paths = this.targetsOf(row.dataset.path);
    e.dataTransfer.setData(ROWS_TYPE, JSON.stringify(paths));
    if (row.classList.contains('tree-note')) e.dataTransfer.setData('text/plain', noteLink(row.dataset.path, { embed: e.altKey }));
    e.dataTransfer.effectAllowed = 'copyMove';
  }

  // The folder a drop lands in: the folder row under the pointer, the folder of a note row, or the
  // vault's top below the rows.
  dropFolder(e) {
    const row = e.target.closest?.('.tree-row');
    if (!row?.dataset.path) return this.el.contains(e.target) ? '' : null;
    return row.classList.contains('tree-folder') ? row.dataset.path : parentOf(row.dataset.path);
  }

  dragOver(e) {
    if (!e.dataTransfer || ![...e.dataTransfer.types].includes(ROWS_TYPE)) return;
    const folder = this.dropFolder(e);
    if (folder === null) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    for (const r of this.el.querySelectorAll('.drop-target')) r.classList.remove('drop-target');
    if (folder) this.drawnRow(folder)?.classList.add('drop-target');
  }

  async drop(e) {
    for (const r of this.el.querySelectorAll('.drop-target')) r.classList.remove('drop-target');
    const raw = e.dataTransfer?.getData(ROWS_TYPE);
    if (!raw) return;
    const folder = this.dropFolder(e);
    if (folder === null) return;
    e.preventDefault();
    let paths;
    try {
      paths = JSON.parse(raw);
    } catch {
      return;
    }
    if (!Array.isArray(paths) || !paths.every((p) => typeof p === 'string')) return;
    await this.moveRows(paths, folder);
  }

  confirmDeleteNote(relPath) {
    this.ask(`Move ${relPath} to the trash?`, [
      { label: 'Delete', primary: true, run: () => this.deleteNote(relPath) },
      { label: 'Cancel', run: () => this.focusRow(relPath) },
    ]);
  }

  // The question names what the folder holds, as the core counts it; a count that fails leaves the
  // question in general words rather than keeping it back.
  async confirmDeleteFolder(relPath) {
    let contents = null;
    try {
      contents = await invoke('folder_contents', { vaultId: this.vaultId, relPath });
    } catch {
      contents = null;
    }
    this.ask(deleteQuestion({ folders: [relPath], notes: [] }, contents), [
      { label: 'Delete', primary: true, run: () => this.deleteFolder(relPath) },
      { label: 'Cancel', run: () => this.focusRow(relPath) },
    ]);
  }

  async restoreDeleted(page, relPath) {
    return this.run(async () => { await invoke('history_restore_deleted', { vaultId: this.vaultId, pageId: page.id, relPath }); return true; },
      `${relPath} could not be brought back`);
  }

  async deleteNote(relPath) {
    const done = await this.run(async () => { await invoke('delete_file', { vaultId: this.vaultId, relPath }); return true; },
      'The note could not be moved to the trash');
    if (!done) return;
    this.onDeleted?.(relPath);
    // The deleted note's kept history, when page history has one: the way back the core offers.
    const page = (await this.deletedPages([relPath]))[0]?.page;
    const vaultId = this.vaultId;
    this.ask(`${relPath} was moved to the trash.`, [
      ...(page ? [{ label: 'Undo', primary: true, run: async () => {
        if (vaultId !== this.vaultId) return;
        if (await this.restoreDeleted(page, relPath)) this.onOpen(relPath);
      } }] : []),
      { label: 'Dismiss', run: () => {} },
    ]);
  }

  // The core answers the notes that went with the folder; Undo brings back those history keeps.
  async deleteFolder(relPath) {
    const vaultId = this.vaultId;
    const notes = await this.run(() => invoke('delete_folder', { vaultId, relPath }), 'The folder could not be deleted');
    if (!notes) return;
    this.onDeleted?.(relPath);
    const back = await this.deletedPages(notes);
    this.ask(`The folder ${relPath} was moved to the trash.`, [
      ...(back.length ? [{ label: 'Undo', primary: true, run: () => this.restoreAll(vaultId, back) }] : []),
      { label: 'Dismiss', run: () => {} },
    ]);
  }
}
