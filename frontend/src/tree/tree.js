// The file tree: the vault's notes grouped by folder, with creating, renaming and deleting notes and
// folders. Names are asked for in place (no modal prompts), and every change goes through the core.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';

// Notes by folder: {folders: Map(name → node), notes: [{rel_path, name}]}.
export function buildTree(entries) {
  const root = { name: '', path: '', folders: new Map(), notes: [] };
  for (const entry of entries) {
    const parts = entry.rel_path.split('/');
    let node = root;
    for (let i = 0; i < parts.length - 1; i++) {
      const path = parts.slice(0, i + 1).join('/');
      if (!node.folders.has(parts[i])) node.folders.set(parts[i], { name: parts[i], path, folders: new Map(), notes: [] });
      node = node.folders.get(parts[i]);
    }
    node.notes.push(entry);
  }
  return root;
}

export class FileTree {
  constructor(el, { onOpen, onError, onChanged }) {
    this.el = el;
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
      this.entries = await invoke('list_markdown', { vaultId, treeOnly: true });
    } catch (err) {
      this.entries = [];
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
    const root = buildTree(this.entries);
    const list = this.renderFolder(root);
    list.setAttribute('role', 'tree');
    this.el.append(list);
    if (this.entries.length === 0) this.el.append(h('p', { class: 'tree-empty' }, 'No notes yet.'));
  }

  renderFolder(node) {
    const ul = h('ul', { class: 'tree-list' });
    const folders = [...node.folders.values()].sort((a, b) => a.name.localeCompare(b.name));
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
          h('button', { class: 'icon', title: 'Delete folder', 'aria-label': `Delete folder ${folder.path}`, onclick: () => this.deleteFolder(folder.path) }, '×')));
      const li = h('li', { role: 'treeitem', 'aria-expanded': String(open) }, row);
      if (open) li.append(this.renderFolder(folder));
      ul.append(li);
    }
    for (const note of node.notes) {
      const row = h('div', { class: 'tree-row tree-note' + (note.rel_path === this.selected ? ' selected' : ''), dataset: { path: note.rel_path } },
        h('button', { class: 'tree-open', title: note.rel_path, onclick: (e) => this.onOpen(note.rel_path, { newTab: e.ctrlKey || e.metaKey }) }, note.name),
        h('span', { class: 'tree-tools' },
          h('button', { class: 'icon', title: 'Rename note', 'aria-label': `Rename ${note.rel_path}`, onclick: (e) => this.askName(e.target.closest('.tree-row'), note.name, (name) => this.renameNote(note.rel_path, name)) }, '✎'),
          h('button', { class: 'icon', title: 'Move to another folder', 'aria-label': `Move ${note.rel_path}`, onclick: (e) => this.askFolder(e.target.closest('.tree-row'), note.rel_path) }, '⇢'),
          h('button', { class: 'icon', title: 'Move to the trash', 'aria-label': `Delete ${note.rel_path}`, onclick: () => this.deleteNote(note.rel_path) }, '×')));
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
    return [...out].sort();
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

  async deleteNote(relPath) {
    await this.run(() => invoke('delete_file', { vaultId: this.vaultId, relPath }), 'The note could not be moved to the trash');
    this.onDeleted?.(relPath);
  }

  async deleteFolder(relPath) {
    await this.run(() => invoke('delete_folder', { vaultId: this.vaultId, relPath }), 'The folder could not be deleted');
    this.onDeleted?.(relPath);
  }
}
