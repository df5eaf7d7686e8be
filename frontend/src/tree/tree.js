// The file tree: the vault's notes grouped by folder, with creating, renaming and deleting notes and
// folders. Names are asked for in place (no modal prompts), and every change goes through the core.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import { buildTree, compareNames, orderRows, visibleRows } from './order.js';

export { buildTree } from './order.js';

export class FileTree {
  // ask(text, choices) puts a question to the user (the window's notice).
  constructor(el, { onOpen, onError, onChanged, ask }) {
    this.el = el;
    this.ask = ask || ((text, choices) => choices[0].run());
    this.folderRows = [];
    el.addEventListener('keydown', (e) => this.key(e));
    this.onOpen = onOpen;
    this.onError = onError;
    this.onChanged = onChanged || (() => {});
    this.vaultId = null;
    this.entries = [];
    this.expanded = new Set();
    this.selected = null;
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

  render() {
    // A name being typed is never swept away by a refresh; the tree redraws once it is done.
    if (this.editing) {
      this.redrawAfterEdit = true;
      return;
    }
    clear(this.el);
    if (!this.vaultId) return;
    const root = buildTree(this.entries, this.folderRows);
    const list = this.renderFolder(root);
    list.setAttribute('role', 'tree');
    this.el.append(list);
    if (this.entries.length === 0 && this.folderRows.length === 0) this.el.append(h('p', { class: 'tree-empty' }, 'No notes yet.'));
  }

  renderFolder(node) {
    const ul = h('ul', { class: 'tree-list' });
    const { folders, notes } = orderRows(node.folders.values(), node.notes);
    for (const folder of folders) {
      const open = this.expanded.has(folder.path);
      const row = h('div', { class: 'tree-row tree-folder', dataset: { path: folder.path } },
        h('button', {
          class: 'tree-toggle', 'aria-expanded': String(open), title: folder.path,
          onclick: () => { if (open) this.expanded.delete(folder.path); else this.expanded.add(folder.path); this.render(); },
        }, (open ? '▾ ' : '▸ ') + folder.name),
        h('span', { class: 'tree-tools' },
          h('button', { class: 'icon', title: 'New note here', 'aria-label': `New note in ${folder.path}`, onclick: () => this.newNoteIn(folder.path) }, '+'),
          h('button', { class: 'icon', title: 'Rename folder', 'aria-label': `Rename folder ${folder.path}`, onclick: (e) => this.askName(e.target.closest('.tree-row'), folder.name, (name) => this.renameFolder(folder.path, name)) }, '✎'),
          folder.deletable
            ? h('button', { class: 'icon', title: 'Delete folder', 'aria-label': `Delete folder ${folder.path}`, onclick: () => this.confirmDeleteFolder(folder.path) }, '×')
            : null));
      const li = h('li', { role: 'treeitem', 'aria-expanded': String(open) }, row);
      if (open) li.append(this.renderFolder(folder));
      ul.append(li);
    }
    for (const note of notes) {
      const row = h('div', { class: 'tree-row tree-note' + (note.rel_path === this.selected ? ' selected' : ''), dataset: { path: note.rel_path } },
        h('button', { class: 'tree-open', title: note.rel_path, onclick: (e) => this.onOpen(note.rel_path, { newTab: e.ctrlKey || e.metaKey }) }, note.name),
        h('span', { class: 'tree-tools' },
          h('button', { class: 'icon', title: 'Rename note', 'aria-label': `Rename ${note.rel_path}`, onclick: (e) => this.askName(e.target.closest('.tree-row'), note.name, (name) => this.renameNote(note.rel_path, name)) }, '✎'),
          h('button', { class: 'icon', title: 'Move to another folder', 'aria-label': `Move ${note.rel_path}`, onclick: (e) => this.askFolder(e.target.closest('.tree-row'), note.rel_path) }, '⇢'),
          h('button', { class: 'icon', title: 'Move to the trash', 'aria-label': `Delete ${note.rel_path}`, onclick: () => this.confirmDeleteNote(note.rel_path) }, '×')));
      ul.append(h('li', { role: 'treeitem' }, row));
    }
    return ul;
  }

  // Replaces a row with a name field; Enter commits, Escape cancels.
  askName(row, initial, commit) {
    const input = h('input', { class: 'tree-name', type: 'text', value: initial, 'aria-label': 'Name' });
    this.editing = true;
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

  // Replaces a note's row with a folder field offering the vault's folders; an empty field means the
  // vault's top.
  askFolder(row, relPath) {
    const listId = 'tree-folder-choices';
    document.getElementById(listId)?.remove();
    const choices = h('datalist', { id: listId }, this.folders().filter(Boolean).map((f) => h('option', { value: f })));
    const here = relPath.includes('/') ? relPath.slice(0, relPath.lastIndexOf('/')) : '';
    this.askName(row, here, (folder) => this.moveNote(relPath, folder.trim().replace(/^\/+|\/+$/g, '')));
    const input = this.el.querySelector('input.tree-name');
    if (input) {
      input.setAttribute('list', listId);
      input.setAttribute('aria-label', `Folder for ${relPath}`);
      input.placeholder = 'Folder (empty for the top)';
      input.after(choices);
    }
  }

  async moveNote(relPath, newParent) {
    const reply = await this.run(() => invoke('move_file', { vaultId: this.vaultId, relPath, newParent }), 'The note could not be moved');
    if (reply) this.onMoved?.(relPath, reply.entry.rel_path, reply.identity);
  }

  // Puts a moved or renamed note back where it was; refused when the note changed place again.
  async undoMove(from, to, identity) {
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
      const rows = visibleRows(buildTree(this.entries, this.folderRows), this.expanded);
      const at = rows.findIndex((r) => r.path === path);
      const next = rows[Math.min(Math.max(at + (e.key === 'ArrowDown' ? 1 : -1), 0), rows.length - 1)];
      if (next) this.focusRow(next.path);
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
      if (isFolder) {
        if (row.querySelector('[aria-label^="Delete folder"]')) this.confirmDeleteFolder(path);
      } else this.confirmDeleteNote(path);
    }
  }

  focusRow(path) {
    const row = [...this.el.querySelectorAll('.tree-row')].find((r) => r.dataset.path === path);
    row?.querySelector('.tree-toggle, .tree-open')?.focus();
  }

  confirmDeleteNote(relPath) {
    this.ask(`Move ${relPath} to the trash?`, [
      { label: 'Delete', primary: true, run: () => this.deleteNote(relPath) },
      { label: 'Cancel', run: () => this.focusRow(relPath) },
    ]);
  }

  confirmDeleteFolder(relPath) {
    this.ask(`Move the folder ${relPath} and everything in it to the trash?`, [
      { label: 'Delete', primary: true, run: () => this.deleteFolder(relPath) },
      { label: 'Cancel', run: () => this.focusRow(relPath) },
    ]);
  }

  // The deleted note's kept history, when page history has one: the way back the core offers.
  async deletedPage(relPath) {
    try {
      const deleted = await invoke('history_deleted', { vaultId: this.vaultId });
      return deleted.filter((p) => p.path === relPath).sort((a, b) => b.retired_at_ms - a.retired_at_ms)[0] || null;
    } catch {
      return null;
    }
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
    const page = await this.deletedPage(relPath);
    const vaultId = this.vaultId;
    this.ask(`${relPath} was moved to the trash.`, [
      ...(page ? [{ label: 'Undo', primary: true, run: async () => {
        if (vaultId !== this.vaultId) return;
        if (await this.restoreDeleted(page, relPath)) this.onOpen(relPath);
      } }] : []),
      { label: 'Dismiss', run: () => {} },
    ]);
  }

  async deleteFolder(relPath) {
    const done = await this.run(async () => { await invoke('delete_folder', { vaultId: this.vaultId, relPath }); return true; },
      'The folder could not be deleted');
    if (done) this.onDeleted?.(relPath);
  }
}
