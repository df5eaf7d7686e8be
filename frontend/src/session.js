// The saved workspace: the active vault and, per vault, the panes with their tabs, the focused pane
// and the expanded folders.
// The core validates and normalises whatever is written.
import { invoke } from './bridge.js';

// JSON with every object's keys in order, so that two equal sessions give the same text.
export function sortedJson(value) {
  return JSON.stringify(value, (_, v) => (v && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]]))
    : v));
}

// The group a focus path leads to (the core keeps the path valid).
function focusedGroup(layout, path) {
  let node = layout;
  for (const i of path || []) node = node?.children?.[i];
  return node?.kind === 'group' ? node : null;
}

export class Workspace {
  constructor() {
    this.session = { version: 3, active_vault_id: null, vaults: {} };
    this.stored = null; // the session known to be on disk, in its key-sorted form
  }

  async load() {
    try {
      this.session = await invoke('get_workspace_session');
      this.stored = sortedJson(this.session);
    } catch (err) {
      console.warn('the workspace session could not be read', err);
    }
    return this.session;
  }

  vault(id) {
    return this.session.vaults?.[id] ?? null;
  }

  // A vault found again in another folder has a new id: its panes, tabs and folds go with it.
  moveVault(from, to) {
    const vaults = { ...(this.session.vaults || {}) };
    if (from === to || !vaults[from]) return;
    vaults[to] = vaults[from];
    delete vaults[from];
    this.session = { ...this.session, vaults };
  }

  lastNote(id) {
    const v = this.vault(id);
    const pane = focusedGroup(v?.layout, v?.focused_group);
    const tab = pane?.tabs?.find((t) => t.id === pane.active_tab);
    return tab?.note_path ?? v?.recent?.[0] ?? null;
  }

  expanded(id) {
    return this.vault(id)?.expanded ?? [];
  }

  // `layout` is the pane tree (a group, or a split of them), `focused` the path to the focused group.
  async save(activeId, layout, expanded, focused = []) {
    const vaults = { ...(this.session.vaults || {}) };
    if (activeId) {
      const previous = vaults[activeId] || {};
      const pane = focusedGroup(layout, focused);
      const notePath = pane?.tabs.find((t) => t.id === pane.active_tab)?.note_path ?? null;
      const recent = [notePath, ...(previous.recent || [])].filter((p, i, all) => p && all.indexOf(p) === i);
      vaults[activeId] = {
        layout,
        focused_group: focused,
        recent,
        expanded: [...expanded],
        now_strip_open: previous.now_strip_open ?? false,
        now_strip_collapsed: previous.now_strip_collapsed ?? true,
      };
    }
    this.session = { version: 3, active_vault_id: activeId, vaults };
    // Writing what the file already holds changes nothing on disk (reopening the last note at start).
    const text = sortedJson(this.session);
    if (text === this.stored) return;
    try {
      await invoke('set_workspace_session', { session: this.session });
      this.stored = text;
    } catch (err) {
      console.warn('the workspace session could not be saved', err);
    }
  }
}
