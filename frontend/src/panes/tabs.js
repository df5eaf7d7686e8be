// The tabs of the workspace's pane: note tabs and view tabs (one per view), the active one shown.
// The strip owns only the list; what a tab shows is the window's work (`onActivate`).
import { clear, h } from '../ui/dom.js';

// Views the session file keeps as tabs; the others live for the program's run only.
const KEPT_VIEWS = new Set(['tasks']);

const VIEW_TITLES = {
  tasks: 'Tasks', history: 'History', graph: 'Graph', tags: 'Tags', storage: 'Storage',
  activity: 'Activity', settings: 'Settings', export: 'Export', vaults: 'Vaults',
};

let serial = 0;
const newId = () => `t${Date.now().toString(36)}${(serial++).toString(36)}`;

export class TabStrip {
  constructor(host, { onActivate, onChange }) {
    this.host = host;
    this.onActivate = onActivate;
    this.onChange = onChange;
    this.tabs = [];
    this.activeId = null;
    this.lastNoteId = null;
  }

  get active() {
    return this.tabs.find((t) => t.id === this.activeId) ?? null;
  }

  // The tabs from the session's layout: every group's tabs in reading order (the window draws one pane).
  restore(layout) {
    const tabs = [];
    let active = null;
    const walk = (node) => {
      if (!node) return;
      if (node.kind === 'group') {
        for (const t of node.tabs || []) {
          if (t.view === 'editor' && !t.note_path) continue;
          tabs.push({ id: t.id, view: t.view === 'editor' ? 'editor' : t.view, note_path: t.note_path ?? null, scroll: t.scroll ?? 0 });
        }
        if (!active && node.active_tab) active = node.active_tab;
      } else for (const child of node.children || []) walk(child);
    };
    walk(layout);
    this.tabs = tabs;
    this.activeId = tabs.some((t) => t.id === active) ? active : tabs[0]?.id ?? null;
    this.lastNoteId = this.active?.view === 'editor' ? this.activeId : tabs.find((t) => t.view === 'editor')?.id ?? null;
    this.render();
  }

  // The layout the session keeps: one group of the note tabs and the kept views.
  layout() {
    const tabs = this.tabs.filter((t) => t.view === 'editor' || KEPT_VIEWS.has(t.view))
      .map((t) => ({ id: t.id, view: t.view, note_path: t.view === 'editor' ? t.note_path : null, scroll: t.scroll ?? 0 }));
    const active = tabs.some((t) => t.id === this.activeId) ? this.activeId : (tabs.some((t) => t.id === this.lastNoteId) ? this.lastNoteId : tabs[0]?.id ?? null);
    return { kind: 'group', tabs, active_tab: active };
  }

  // A note in the active note tab, or in a new tab when asked (or when no note tab is active).
  openNote(path, { newTab = false } = {}) {
    let tab = this.active;
    if (newTab || !tab || tab.view !== 'editor') {
      const same = !newTab && this.tabs.find((t) => t.view === 'editor' && t.note_path === path);
      tab = same || { id: newId(), view: 'editor', note_path: path, scroll: 0 };
      if (!same) this.insertAfterActive(tab);
    } else if (tab.note_path !== path) {
      tab.note_path = path;
      tab.scroll = 0;
    }
    return this.activate(tab.id);
  }

  // A view's tab: one per view, focused when asked again.
  openView(name) {
    let tab = this.tabs.find((t) => t.view === name);
    if (!tab) {
      tab = { id: newId(), view: name, note_path: null, scroll: 0 };
      this.insertAfterActive(tab);
    }
    return this.activate(tab.id);
  }

  insertAfterActive(tab) {
    const at = this.tabs.findIndex((t) => t.id === this.activeId);
    this.tabs.splice(at < 0 ? this.tabs.length : at + 1, 0, tab);
  }

  async activate(id) {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    const before = this.active;
    this.activeId = id;
    if (tab.view === 'editor') this.lastNoteId = id;
    this.render();
    await this.onActivate(tab, before);
    this.onChange();
  }

  // Closing the active tab focuses the last note tab, else its right neighbour, else its left one.
  async close(ids) {
    const gone = new Set(ids);
    if (gone.size === 0) return;
    const index = this.tabs.findIndex((t) => t.id === this.activeId);
    const wasActive = gone.has(this.activeId);
    const before = this.active;
    this.tabs = this.tabs.filter((t) => !gone.has(t.id));
    if (gone.has(this.lastNoteId)) this.lastNoteId = null;
    if (!wasActive) {
      this.render();
      this.onChange();
      return;
    }
    const next = this.tabs.find((t) => t.id === this.lastNoteId)
      ?? this.tabs[Math.min(Math.max(index, 0), this.tabs.length - 1)] ?? null;
    if (next) return this.activate(next.id);
    this.activeId = null;
    this.render();
    await this.onActivate(null, before);
    this.onChange();
  }

  closeActive() { return this.close(this.activeId ? [this.activeId] : []); }
  closeAll() { return this.close(this.tabs.map((t) => t.id)); }
  closeOthers() { return this.close(this.tabs.filter((t) => t.id !== this.activeId).map((t) => t.id)); }
  closeToRight() {
    const at = this.tabs.findIndex((t) => t.id === this.activeId);
    return this.close(at < 0 ? [] : this.tabs.slice(at + 1).map((t) => t.id));
  }

  // Next and previous wrap around the strip.
  step(by) {
    if (this.tabs.length < 2) return;
    const at = this.tabs.findIndex((t) => t.id === this.activeId);
    return this.activate(this.tabs[(at + by + this.tabs.length) % this.tabs.length].id);
  }

  move(by) {
    const at = this.tabs.findIndex((t) => t.id === this.activeId);
    this.moveTo(this.activeId, at + by);
  }

  // A tab put at another place of the strip (by the keys, or dragged onto another tab).
  moveTo(id, to) {
    const at = this.tabs.findIndex((t) => t.id === id);
    if (at < 0 || to < 0 || to >= this.tabs.length || to === at) return;
    const [tab] = this.tabs.splice(at, 1);
    this.tabs.splice(to, 0, tab);
    this.render();
    this.onChange();
  }

  title(tab) {
    if (tab.view !== 'editor') return VIEW_TITLES[tab.view] ?? tab.view;
    const name = (tab.note_path || 'New tab').split('/').pop();
    return name.replace(/\.md$/i, '');
  }

  render() {
    clear(this.host);
    this.host.hidden = this.tabs.length === 0;
    for (const tab of this.tabs) {
      const active = tab.id === this.activeId;
      const el = h('div', {
        class: `tab${active ? ' active' : ''}`, role: 'tab', 'aria-selected': String(active),
        'data-tab': tab.id, 'data-view': tab.view, title: tab.note_path || this.title(tab),
      },
      h('button', { class: 'tab-open', onclick: () => this.activate(tab.id) }, this.title(tab)),
      h('button', { class: 'tab-close', 'aria-label': `Close ${this.title(tab)}`, onclick: () => this.close([tab.id]) }, '×'));
      if (tab.note_path) el.dataset.path = tab.note_path;
      el.draggable = true;
      el.addEventListener('dragstart', (e) => e.dataTransfer.setData('application/x-tovel-tab', tab.id));
      el.addEventListener('dragover', (e) => {
        if (e.dataTransfer.types.includes('application/x-tovel-tab')) e.preventDefault();
      });
      el.addEventListener('drop', (e) => {
        const dragged = e.dataTransfer.getData('application/x-tovel-tab');
        if (!dragged) return;
        e.preventDefault();
        this.moveTo(dragged, this.tabs.findIndex((t) => t.id === tab.id));
      });
      this.host.append(el);
    }
  }
}
