// The workspace's panes and their tabs: note tabs and view tabs (one per view in the whole window),
// each pane with its strip and its active tab, one pane focused. The panes own only the lists and
// the layout; what a tab shows is the window's work (`onActivate`, `onLayout`).
import { clear, h } from '../ui/dom.js';
import {
  absorb, atPath, fromSession, group, groups, MAX_TABS, neighbour, nextGroup, removeGroup, resizeAt, splitBeside, splitRefusal, toSession,
} from './layout.js';

// Views the session file keeps as tabs; the others live for the program's run only.
const KEPT_VIEWS = new Set(['tasks']);
const kept = (t) => (t.view === 'editor' && t.note_path) || KEPT_VIEWS.has(t.view);

const VIEW_TITLES = {
  tasks: 'Tasks', history: 'History', graph: 'Graph', tags: 'Tags', storage: 'Storage',
  activity: 'Activity', settings: 'Settings', sync: 'Sync account', vaultSync: 'Vault sync', export: 'Export', vaults: 'Vaults', unresolved: 'Unresolved links',
};

const TAB_TYPE = 'application/x-tovel-tab';
const TOO_MANY_TABS = `A pane holds at most ${MAX_TABS} tabs.`;

let serial = 0;
const newId = () => `t${Date.now().toString(36)}${(serial++).toString(36)}`;

export class TabStrip {
  constructor(host, { onActivate, onChange, onBeforeLayout = () => {}, onLayout = () => {}, onRefused = () => {} }) {
    this.host = host;
    this.onBeforeLayout = onBeforeLayout;
    this.onActivate = onActivate;
    this.onChange = onChange;
    this.onLayout = onLayout;
    this.onRefused = onRefused;
    this.root = group();
    this.focused = this.root;
    this.lastNoteId = null;
    this.elements = new WeakMap(); // group -> its pane element
    this.unsaved = new Map(); // note path -> why its text is only in its recovery slot
  }

  // A note whose text could not be written (reason in words), or written again (null).
  setUnsaved(relPath, reason) {
    if (reason) this.unsaved.set(relPath, reason);
    else if (!this.unsaved.delete(relPath)) return;
    this.render();
  }

  get tabs() { return this.focused.tabs; }
  get activeId() { return this.focused.active_tab; }
  set activeId(id) { this.focused.active_tab = id; }
  get active() { return this.tabs.find((t) => t.id === this.activeId) ?? null; }

  groups() { return groups(this.root); }
  allTabs() { return this.groups().flatMap((g) => g.tabs); }
  groupOf(id) { return this.groups().find((g) => g.tabs.some((t) => t.id === id)) ?? null; }
  activeOf(g) { return g.tabs.find((t) => t.id === g.active_tab) ?? null; }
  paneElement(g) { return this.elements.get(g); }

  // The panes from the session's layout, without the tabs `keep` refuses (notes no longer there).
  restore(layout, focusedPath, keep = () => true) {
    this.root = fromSession(layout || group());
    const target = atPath(this.root, focusedPath);
    for (const g of this.groups()) {
      g.tabs = g.tabs.filter((t) => (t.view !== 'editor' || t.note_path) && keep(t));
      if (!g.tabs.some((t) => t.id === g.active_tab)) g.active_tab = g.tabs[0]?.id ?? null;
    }
    for (const g of this.groups()) {
      if (g.tabs.length === 0 && this.groups().length > 1) this.root = removeGroup(this.root, g);
    }
    const all = this.groups();
    this.focused = all.includes(target) && target.tabs.length ? target : all.find((g) => g.tabs.length) ?? all[0];
    this.lastNoteId = this.active?.view === 'editor' ? this.activeId : this.tabs.find((t) => t.view === 'editor')?.id ?? null;
    this.renderLayout();
  }

  // The layout the session keeps: the note tabs and the kept views, and the focused pane's path.
  layout() {
    return toSession(this.root, this.focused, kept);
  }

  // A note in the active note tab, or in a new tab when asked (or when no note tab is active).
  openNote(path, { newTab = false } = {}) {
    let tab = this.active;
    if (newTab || !tab || tab.view !== 'editor') {
      const same = !newTab && this.tabs.find((t) => t.view === 'editor' && t.note_path === path);
      if (!same && this.tabs.length >= MAX_TABS) return this.onRefused(TOO_MANY_TABS);
      tab = same || { id: newId(), view: 'editor', note_path: path, scroll: 0 };
      if (!same) this.insertAfterActive(tab);
    } else if (tab.note_path !== path) {
      tab.note_path = path;
      tab.scroll = 0;
    }
    return this.activate(tab.id);
  }

  // Note tabs follow their notes when these are moved or renamed (pairs of old and new paths). The
  // tab `keepId` (the one the editor shows) is left to the window, which opens the note anew there.
  follow(moves, keepId = null) {
    const to = new Map(moves);
    let changed = false;
    for (const t of this.allTabs()) {
      if (t.view !== 'editor' || t.id === keepId || !to.has(t.note_path)) continue;
      t.note_path = to.get(t.note_path);
      changed = true;
    }
    if (changed) {
      this.render();
      this.onChange();
    }
    return changed;
  }

  // A view's tab: one per view in the window, focused (with its pane) when asked again.
  openView(name) {
    let tab = this.allTabs().find((t) => t.view === name);
    if (!tab) {
      if (this.tabs.length >= MAX_TABS) return this.onRefused(TOO_MANY_TABS);
      tab = { id: newId(), view: name, note_path: null, scroll: 0 };
      this.insertAfterActive(tab);
    }
    return this.activate(tab.id);
  }

  insertAfterActive(tab) {
    const at = this.tabs.findIndex((t) => t.id === this.activeId);
    this.tabs.splice(at < 0 ? this.tabs.length : at + 1, 0, tab);
  }

  // The tab becomes its pane's active tab, and its pane the focused one.
  async activate(id) {
    const owner = this.groupOf(id);
    if (!owner) return;
    const before = this.active;
    const moved = owner !== this.focused;
    if (moved) this.onBeforeLayout(before);
    this.focused = owner;
    this.activeId = id;
    const tab = this.active;
    if (tab.view === 'editor') this.lastNoteId = id;
    this.render();
    await this.onActivate(tab, before, moved);
    this.onChange();
  }

  // Closing the active tab focuses the last note tab of its pane, else its right neighbour, else its
  // left one; a pane left with no tab closes, and the next pane takes the focus.
  async close(ids) {
    const gone = new Set(ids);
    if (gone.size === 0) return;
    const before = this.active;
    const index = this.tabs.findIndex((t) => t.id === this.activeId);
    const wasActive = gone.has(this.activeId);
    let reshaped = false;
    for (const g of this.groups()) {
      if (!g.tabs.some((t) => gone.has(t.id))) continue;
      g.tabs = g.tabs.filter((t) => !gone.has(t.id));
      if (g === this.focused) continue;
      if (g.tabs.length === 0) {
        this.root = removeGroup(this.root, g);
        reshaped = true;
      } else if (gone.has(g.active_tab)) g.active_tab = g.tabs[0].id;
    }
    if (gone.has(this.lastNoteId)) this.lastNoteId = null;
    if (this.tabs.length === 0 && this.groups().length > 1) {
      const next = nextGroup(this.root, this.focused);
      this.root = removeGroup(this.root, this.focused);
      this.focused = next;
      this.renderLayout(before);
      return this.activate(next.active_tab);
    }
    if (reshaped) this.renderLayout(before);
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

  // A tab put at another place of its strip (by the keys, or dragged onto another tab).
  moveTo(id, to) {
    const tabs = this.groupOf(id)?.tabs;
    const at = tabs ? tabs.findIndex((t) => t.id === id) : -1;
    if (at < 0 || to < 0 || to >= tabs.length || to === at) return;
    const [tab] = tabs.splice(at, 1);
    tabs.splice(to, 0, tab);
    this.render();
    this.onChange();
  }

  // A new pane beside the focused one showing the same note (a view's pane: its last note).
  // A new pane beside the focused one showing its note, or `notePath` when given (a note opened
  // from the tree into a pane of its own).
  split(direction, notePath = null) {
    const tab = notePath ? { note_path: notePath, scroll: 0 }
      : this.active?.view === 'editor' ? this.active : this.tabs.find((t) => t.id === this.lastNoteId);
    if (!tab?.note_path) return this.onRefused('Open a note to split the pane beside it.');
    const refusal = splitRefusal(this.root, this.focused, direction);
    if (refusal) return this.onRefused(refusal);
    const copy = { id: newId(), view: 'editor', note_path: tab.note_path, scroll: tab.scroll ?? 0 };
    return this.place(group([copy]), direction, copy.id);
  }

  // The active tab taken out into a new pane on a side of its own.
  dock(direction) {
    const tab = this.active;
    if (!tab) return;
    if (this.tabs.length < 2) return this.onRefused('The only tab of a pane is docked by moving its pane.');
    const refusal = splitRefusal(this.root, this.focused, direction);
    if (refusal) return this.onRefused(refusal);
    this.takeOut(this.focused, tab.id);
    return this.place(group([tab]), direction, tab.id);
  }

  async place(fresh, direction, id) {
    const before = this.active;
    this.root = splitBeside(this.root, this.focused, fresh, direction);
    this.focused = fresh;
    this.renderLayout(before);
    await this.activate(id);
  }

  // A tab leaves its group; the group's active tab moves to its neighbour.
  takeOut(from, id) {
    const at = from.tabs.findIndex((t) => t.id === id);
    const [tab] = from.tabs.splice(at, 1);
    if (from.active_tab === id) from.active_tab = from.tabs[Math.min(at, from.tabs.length - 1)]?.id ?? null;
    return tab;
  }

  focusToward(direction) {
    const next = neighbour(this.root, this.focused, direction);
    if (next) return this.activate(next.active_tab);
  }

  // A tab moved into another pane (before the tab at `index`, else at its end) and made active there;
  // the pane it leaves closes when it held nothing else.
  async moveTabTo(target, id = this.activeId, index = target.tabs.length) {
    const from = this.groupOf(id);
    if (!from || !target || (from === target)) return;
    if (target.tabs.length >= MAX_TABS) return this.onRefused(TOO_MANY_TABS);
    const before = this.active;
    const tab = this.takeOut(from, id);
    target.tabs.splice(Math.min(index, target.tabs.length), 0, tab);
    if (from.tabs.length === 0) this.root = removeGroup(this.root, from);
    this.focused = target;
    this.renderLayout(before);
    await this.activate(id);
  }

  moveTabToNext() {
    const next = nextGroup(this.root, this.focused);
    if (!next) return this.onRefused('There is no other pane to move the tab to.');
    return this.moveTabTo(next);
  }

  // The focused pane's tabs join another pane (the next one by default), the active tab staying active.
  async merge(target = nextGroup(this.root, this.focused)) {
    if (!target || target === this.focused) return this.onRefused('There is no other pane to merge into.');
    if (target.tabs.length + this.tabs.length > MAX_TABS) return this.onRefused(TOO_MANY_TABS);
    const before = this.active;
    const id = this.activeId;
    absorb(target, this.focused.tabs);
    this.root = removeGroup(this.root, this.focused);
    this.focused = target;
    this.renderLayout(before);
    await this.activate(id ?? target.active_tab);
  }

  // The focused pane and its tabs closed; the next pane takes the focus. The last pane stays.
  async closePane() {
    if (this.groups().length < 2) return this.onRefused('The only pane of the window stays open.');
    return this.close(this.tabs.map((t) => t.id));
  }

  // The focused pane trades places with its neighbour; the focus goes with it.
  movePane(direction) {
    const other = neighbour(this.root, this.focused, direction);
    if (!other) return;
    const before = this.active;
    const mine = { tabs: this.focused.tabs, active_tab: this.focused.active_tab };
    Object.assign(this.focused, { tabs: other.tabs, active_tab: other.active_tab });
    Object.assign(other, mine);
    this.focused = other;
    this.renderLayout(before);
    this.onChange();
  }

  // The panes other than the focused one, numbered in reading order, for a choice.
  otherPanes() {
    return this.groups().map((g, i) => ({ group: g, label: `Pane ${i + 1}: ${this.title(this.activeOf(g) ?? {})}` }))
      .filter((p) => p.group !== this.focused);
  }

  title(tab) {
    if (tab.view && tab.view !== 'editor') return VIEW_TITLES[tab.view] ?? tab.view;
    const name = (tab.note_path || 'New tab').split('/').pop();
    return name.replace(/\.md$/i, '');
  }

  // The panes drawn anew after the layout changed: splits as boxes sharing their area by ratio, each
  // pane keeping its element (so what it shows is moved, not rebuilt).
  renderLayout(before = this.active) {
    this.onBeforeLayout(before);
    const draw = (node) => {
      if (node.kind === 'group') return this.paneFor(node);
      const box = h('div', { class: `pane-split pane-split-${node.axis}` });
      const parts = node.children.map(draw);
      parts.forEach((el, i) => {
        el.style.flex = `${node.ratios[i]} 1 0`;
        if (i > 0) box.append(this.divider(node, i - 1, box, parts));
        box.append(el);
      });
      return box;
    };
    const top = draw(this.root);
    top.style.flex = '1 1 0';
    if (this.host.firstChild !== top || this.host.childNodes.length !== 1) {
      clear(this.host);
      this.host.append(top);
    }
    this.render();
    this.onLayout(before);
  }

  // The handle between two children of a split: dragging it shares their room anew.
  divider(split, i, box, parts) {
    const handle = h('div', {
      class: 'pane-divider', role: 'separator', 'aria-orientation': split.axis === 'row' ? 'vertical' : 'horizontal',
    });
    handle.addEventListener('pointerdown', (down) => {
      down.preventDefault();
      handle.setPointerCapture?.(down.pointerId);
      const move = (e) => {
        const rect = box.getBoundingClientRect();
        const fraction = split.axis === 'row' ? (e.clientX - rect.left) / rect.width : (e.clientY - rect.top) / rect.height;
        resizeAt(split, i, fraction);
        parts[i].style.flex = `${split.ratios[i]} 1 0`;
        parts[i + 1].style.flex = `${split.ratios[i + 1]} 1 0`;
      };
      const up = () => {
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', up);
        this.onChange();
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
    });
    return handle;
  }

  paneFor(g) {
    let el = this.elements.get(g);
    if (!el) {
      el = h('section', { class: 'pane' },
        h('nav', { class: 'tab-strip', role: 'tablist', 'aria-label': 'Tabs' }),
        h('div', { class: 'pane-body' }, h('div', { class: 'pane-preview', hidden: true })));
      el.addEventListener('pointerdown', () => {
        if (g !== this.focused && this.groups().includes(g) && g.active_tab) this.activate(g.active_tab);
      });
      const strip = el.querySelector('.tab-strip');
      strip.addEventListener('dragover', (e) => {
        if (e.dataTransfer.types.includes(TAB_TYPE)) e.preventDefault();
      });
      strip.addEventListener('drop', (e) => {
        const dragged = e.dataTransfer.getData(TAB_TYPE);
        if (!dragged) return;
        e.preventDefault();
        const onto = e.target.closest('.tab')?.dataset.tab;
        const index = onto ? g.tabs.findIndex((t) => t.id === onto) : g.tabs.length;
        if (this.groupOf(dragged) === g) this.moveTo(dragged, Math.min(index, g.tabs.length - 1));
        else this.moveTabTo(g, dragged, index);
      });
      this.elements.set(g, el);
    }
    return el;
  }

  // The strips of every pane, the focused one marked.
  render() {
    const all = this.groups();
    all.forEach((g, i) => {
      const pane = this.paneFor(g);
      pane.dataset.pane = String(i + 1);
      pane.classList.toggle('focused', g === this.focused);
      pane.classList.toggle('only', all.length === 1);
      const strip = pane.querySelector('.tab-strip');
      clear(strip);
      strip.hidden = g.tabs.length === 0;
      for (const tab of g.tabs) strip.append(this.tabElement(g, tab));
    });
  }

  unsavedMark(tab) {
    const reason = tab.view === 'editor' || !tab.view ? this.unsaved.get(tab.note_path) : undefined;
    if (!reason) return [];
    return [h('span', { class: 'tab-unsaved', 'aria-label': `Unsaved text: ${reason}` }, `● ${reason}`)];
  }

  tabElement(g, tab) {
    const active = tab.id === g.active_tab;
    const el = h('div', {
      class: `tab${active ? ' active' : ''}`, role: 'tab', 'aria-selected': String(active),
      'data-tab': tab.id, 'data-view': tab.view, title: tab.note_path || this.title(tab),
    },
    h('button', { class: 'tab-open', onclick: () => this.activate(tab.id) }, this.title(tab)),
    ...this.unsavedMark(tab),
    h('button', { class: 'tab-close', 'aria-label': `Close ${this.title(tab)}`, onclick: () => this.close([tab.id]) }, '×'));
    if (tab.note_path) el.dataset.path = tab.note_path;
    if (this.unsaved.has(tab.note_path)) el.title = `${tab.note_path}: unsaved text (${this.unsaved.get(tab.note_path)})`;
    el.draggable = true;
    el.addEventListener('dragstart', (e) => e.dataTransfer.setData(TAB_TYPE, tab.id));
    return el;
  }
}
