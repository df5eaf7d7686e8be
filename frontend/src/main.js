// The window a writer lives in: the vault picker, the file tree, the Markdown editor and the
// journal, wired to the core's commands and events. Every failure is shown in the window.
import { invoke, listen } from './bridge.js';
import { NoteEditor } from './editor/editor.js';
import { editorCommands } from './editor/commands/editor_commands.js';
import { FormatBar } from './editor/commands/format_bar.js';
import { recordingAtCaret } from './editor/audio_embed.js';
import { recordingOfLine } from './transcripts/transcript_text.js';
import { paletteEntries, WINDOW_VIEWS } from './palette/rank.js';
import { loadUses, paletteOpening, saveUse } from './palette/use.js';
import { focusView, viewToLeave } from './palette/view_focus.js';
import { answerArtifactRequests, ExportView } from './export/export.js';
import { localDate } from './journal/today.js';
import { blockOffset, routeAction } from './capture/route.js';
import { utcOffsetMinutes } from './tasks/agenda_text.js';
import { commandForEvent, strokesByCommand } from './keys/chords.js';
import { GraphView } from './graph/graph.js';
import { HistoryView } from './history/history.js';
import { ReferencesPanel } from './links/references.js';
import { UnresolvedView } from './links/unresolved.js';
import { SearchPanel } from './search/search.js';
import { QuickSwitcher } from './search/switcher.js';
import { Workspace } from './session.js';
import { SettingsView } from './settings/settings.js';
import { gatedSurfaces, MODULE_SURFACES } from './settings/module_gate.js';
import { StorageView } from './storage/storage.js';
import { SYNC_ACTIONS, syncEntry, SyncView } from './sync/sync_view.js';
import { SyncIndicatorBar } from './sync/status/status_bar.js';
import { VAULT_SYNC_ACTIONS, VaultSyncView } from './sync/status/vault_sync.js';
import { ASSETS_ACTION, AssetsPanel } from './sync/status/assets.js';
import { ActivityView } from './activity/activity.js';
import { TagsView } from './tags/tags.js';
import { TasksView } from './tasks/tasks.js';
import { undoKind } from './tree/picking.js';
import { FileTree } from './tree/tree.js';
import { changesListing } from './tree/listing_change.js';
import { TabStrip } from './panes/tabs.js';
import { KeptScroll } from './panes/kept_scroll.js';
import { JournalStrip } from './journal/strip.js';
import { SidePanels } from './panes/sides.js';
import { errorText, h, setText } from './ui/dom.js';
import { outlineOf, propertiesOf } from './panes/page_info.js';
import { drawIcons } from './ui/icons.js';
import { Notice } from './ui/notice.js';
import { VaultPicker } from './vaults/picker.js';
import { setDateLocale } from './dates/dates.js';
import { VanishedPanel } from './vaults/vanished.js';
import { Reminders } from './reminders/reminders.js';
import { UpdateOffer } from './updates/updates.js';
import { RecordButton } from './voice/recorder.js';

const $ = (id) => document.getElementById(id);

const notice = new Notice($('notice'));
// The editor's section moves between panes (and is out of the page for a moment while they are
// redrawn), so it is held here rather than looked up by id.
const workspaceHost = $('workspace');
let pageInfoTimer = null;
const sides = new SidePanels({ app: document.querySelector('.app'), sidebar: document.querySelector('.sidebar'), panel: $('panel'), notice });
const workspace = new Workspace();
const state = { vaultId: null, vaultName: '' };

const saveLabels = { clean: 'Saved', dirty: 'Edited', saving: 'Saving…', failed: 'Not saved' };

let lastSaveState = 'clean';
const editor = new NoteEditor($('editor'), {
  onState: (s) => {
    pageInfoSoon();
    if (s === 'clean' && editor?.relPath) redrawOtherPictures();
    // Told at every key typed: the label is written only when it changes, so typing costs the page
    // no layout of the note bar.
    const label = state.vaultId && editor?.relPath ? saveLabels[s] : '';
    setText($('save-state'), label);
    if ($('save-state').dataset.state !== s) $('save-state').dataset.state = s;
    // Only a save that went through clears the tab's unsaved mark, not a note shown afresh.
    if (s === 'clean' && lastSaveState === 'saving' && editor?.relPath) tabs.setUnsaved(editor.relPath, null);
    lastSaveState = s;
  },
  onRefused: (err) => refusedSave(err),
  onFollowLink: (target, how) => followLink(target, how),
  onPasteError: (err) => notice.error(err, 'The image could not be pasted'),
  // Attachments: dropped files the core refused, the first shown in its words.
  onDropRefused: (errs) => notice.error(errs[0],
    errs.length === 1 ? 'A dropped file could not be added' : `${errs.length} dropped files could not be added`),
  onTag: (name) => openTag(name),
  onTaskError: (err) => notice.error(err, 'The task could not be changed'),
  // The slash menu lists the key map's slash commands the window runs.
  slashEntries: () => paletteEntries(keyListing, new Set(Object.keys(keyCommands)), [])
    .filter((entry) => slashIds.has(entry.id)),
  runCommand: (id) => keyCommands[id]?.(),
});

// A tag clicked in the note: the tag's blocks in the tags view.
async function openTag(name) {
  if (!state.vaultId) return;
  showView('tags');
  await views.tags.show(state.vaultId);
  await views.tags.showTag(name);
}

// A wiki link's note: an existing page, a journal day, or a note created for it. A link to a block
// (`anchor`) opens its note with the caret at that block.
async function followLink(target, { newTab = false, anchor = null } = {}) {
  if (!state.vaultId) return;
  try {
    const vaultId = state.vaultId;
    const page = anchor
      ? await invoke('follow_block_ref', { vaultId, page: target, anchor })
      : await invoke('follow_link', { vaultId, target });
    await tree.load(vaultId);
    await openNote(page.rel_path, { newTab });
    if (Number.isInteger(page.seq) && editor.relPath === page.rel_path) caretAtBlock(page.seq);
  } catch (err) {
    notice.error(err, `[[${target}]] could not be opened`);
  }
}

const tree = new FileTree($('tree'), {
  // "Open in a pane to the right" splits the focused pane with the note in the new one.
  onOpen: async (relPath, { pane, ...how } = {}) => {
    if (!pane) return openNote(relPath, how);
    if (await flushEditor({ leaving: true })) return tabs.split(pane, relPath);
    return undefined;
  },
  onError: (err, context) => vaultError(err, context),
  onInfo: (text) => notice.info(text),
  onChanged: () => persist(),
  ask: (text, choices) => notice.ask(text, choices),
});
// Notes that moved: their tabs follow, and the editor's note opens at its new path.
async function followMoves(pairs) {
  tabs.follow(pairs, tabs.active?.view === 'editor' ? tabs.activeId : null);
  const mine = pairs.find(([from]) => from === editor.relPath);
  if (mine) await openNote(mine[1], { flush: false });
}
// A note moved with others follows; the notice reports the whole move.
tree.onMovedQuietly = (from, to) => followMoves([[from, to]]);
// A moved or renamed note can be put back from the notice that reports it.
tree.onMoved = async (from, to, identity) => {
  if (from === to) return;
  await followMoves([[from, to]]);
  notice.ask(`${from} is now ${to}.`, [
    ...(!undoKind(from, to) ? [] : [{
      label: 'Undo',
      run: async () => {
        const back = await tree.undoMove(from, to, identity);
        if (back) await followMoves([[to, back.rel_path]]);
      },
    }]),
    { label: 'Dismiss', run: () => {} },
  ]);
};
tree.onFolderRenamed = (reply) => followMoves(reply.notes.map((n) => [n.from, n.to]));
// The tabs of a deleted note (or of the notes of a deleted folder) close with it.
tree.onDeleted = (relPath) => {
  const under = (path) => path && (path === relPath || path.startsWith(relPath + '/'));
  tabs.close(tabs.allTabs().filter((t) => t.view === 'editor' && under(t.note_path)).map((t) => t.id));
  if (under(editor.relPath)) closeNote();
};

// The commands and palette views the window runs now: a switched-off module's are left out.
let gated = gatedSurfaces([]);
const runnableIds = () => new Set([...Object.keys(keyCommands), ...Object.keys(windowViews)].filter((id) => !gated.commands.has(id)));

const search = new SearchPanel($('search'), $('search-results'), {
  onOpen: (relPath) => openNote(relPath),
  onError: (err, context) => vaultError(err, context),
});

const switcher = new QuickSwitcher($('switcher'), {
  onOpen: (relPath) => openNote(relPath),
  onError: (err, context) => vaultError(err, context),
  // The palette lists whatever the window can run when it opens, titled as the core's listing has it,
  // after the vault's recent pages and most used first.
  commands: () => paletteOpening(
    paletteEntries(keyListing, runnableIds(), [...WINDOW_VIEWS, ...SYNC_ACTIONS, ...VAULT_SYNC_ACTIONS, ASSETS_ACTION].filter((v) => !gated.commands.has(v.id))),
    state.vaultId ? workspace.vault(state.vaultId)?.recent : [], loadUses(),
    { isNote: (path) => tree.entries.some((e) => e.rel_path === path), open: editor.relPath }),
  onRun: (id) => {
    if (id.startsWith('page:')) return openNote(id.slice('page:'.length));
    saveUse(id);
    return (keyCommands[id] || windowViews[id])();
  },
});

// The views open as tabs of a pane, one tab per view; Close (or Escape) goes back to the last note tab.
const views = {};

// What each pane shows: the focused pane holds the editor (hidden while a view is its active tab),
// a view tab's pane holds the view, and another pane's note is shown as the editor last drew it
// there, or as its text until it is focused.
function placeHosts() {
  const shown = new Set();
  const ws = workspaceHost;
  for (const g of tabs.groups()) {
    const body = tabs.paneElement(g)?.querySelector('.pane-body');
    if (!body?.isConnected) continue;
    const tab = tabs.activeOf(g);
    const preview = body.querySelector('.pane-preview');
    const isView = Boolean(tab && tab.view !== 'editor' && views[tab.view]);
    if (isView) {
      if (views[tab.view].host.parentElement !== body) body.append(views[tab.view].host);
      shown.add(tab.view);
    }
    if (g === tabs.focused) {
      if (ws.parentElement !== body) {
        keepSnapshot();
        body.append(ws);
      }
      ws.hidden = isView;
      preview.hidden = true;
    } else if (isView || !tab) {
      preview.hidden = true;
    } else showPreview(preview, tab);
  }
  for (const [key, view] of Object.entries(views)) {
    if (shown.has(key)) view.host.hidden = false;
    else if (view.hide) view.hide();
    else view.host.hidden = true;
    // A view whose pane closed waits in the main area until its tab opens again.
    if (!view.host.isConnected) document.querySelector('.main').append(view.host);
  }
}

// The editor leaving a pane leaves a still picture of the note as drawn, at its scroll.
function keepSnapshot() {
  const body = workspaceHost.parentElement;
  const owner = tabs.groups().find((g) => tabs.paneElement(g)?.querySelector('.pane-body') === body);
  const tab = owner && tabs.activeOf(owner);
  if (tab) drawPicture(body.querySelector('.pane-preview'), tab, editor.view.scrollDOM.scrollTop);
}

// A still picture of the editor, when it shows the tab's note, put in a pane's preview at `top`.
function drawPicture(preview, tab, top) {
  if (!preview || tab.view !== 'editor' || !editor.relPath || tab.note_path !== editor.relPath) return;
  const picture = editor.view.dom.parentElement.cloneNode(true);
  picture.removeAttribute('id');
  for (const el of picture.querySelectorAll('[id], [contenteditable]')) {
    el.removeAttribute('id');
    el.removeAttribute('contenteditable');
  }
  picture.classList.add('pane-picture');
  preview.replaceChildren(picture);
  preview.dataset.note = tab.note_path;
  preview.hidden = false;
  requestAnimationFrame(() => { const s = picture.querySelector('.cm-scroller'); if (s) s.scrollTop = top; });
}

// Another pane showing the note being written in is drawn again once the text is saved.
function redrawOtherPictures() {
  for (const g of tabs.groups()) {
    if (g === tabs.focused) continue;
    const tab = tabs.activeOf(g);
    const preview = tabs.paneElement(g)?.querySelector('.pane-preview');
    if (tab && preview && !preview.hidden) drawPicture(preview, tab, editor.view.scrollDOM.scrollTop);
  }
}

function showPreview(preview, tab) {
  preview.hidden = false;
  if (preview.dataset.note === tab.note_path) return;
  preview.dataset.note = tab.note_path;
  const text = h('pre', { class: 'pane-text' });
  preview.replaceChildren(text);
  invoke('read_file', { vaultId: state.vaultId, relPath: tab.note_path })
    .then((file) => { text.textContent = file.source; }, (err) => { text.textContent = errorText(err); });
}
function showView(name) {
  tabs.openView(name);
}
function closeViews() {
  if (tabs.active && tabs.active.view !== 'editor') tabs.closeActive();
}
// What a view tab shows when it comes back with nothing drawn (a tab restored at start).
const viewOpeners = {
  tasks: () => views.tasks.show(),
  tags: () => views.tags.show(state.vaultId),
  graph: () => views.graph.show(state.vaultId),
  unresolved: () => views.unresolved.show(state.vaultId),
  storage: () => views.storage.show(state.vaultId),
  activity: () => views.activity.show(),
  settings: () => settings.show(),
  history: () => views.history.show(state.vaultId, editor.relPath, 'note'),
};

// The caret of a note is kept by the page, keyed by vault and path; the scroll by the session's tab.
const placeKey = (path) => `tovel.caret:${state.vaultId}:${path}`;
function keepPlace(tab) {
  if (!tab || tab.view !== 'editor' || !editor.relPath || editor.relPath !== tab.note_path) return;
  tab.scroll = Math.round(editor.view.scrollDOM.scrollTop);
  try {
    localStorage.setItem(placeKey(tab.note_path), String(editor.view.state.selection.main.head));
  } catch (_) { /* a page without storage keeps no caret */ }
}
function restorePlace(tab) {
  let caret = null;
  try {
    caret = Number.parseInt(localStorage.getItem(placeKey(tab.note_path)) ?? '', 10);
  } catch (_) { /* as above */ }
  if (Number.isInteger(caret)) {
    editor.view.dispatch({ selection: { anchor: Math.min(Math.max(caret, 0), editor.view.state.doc.length) } });
  }
  scrollEditorTo(tab.scroll || 0);
}
// The editor measures its lines over the frames after it is drawn, later still on a busy machine:
// until the note is tall enough for the kept scroll, the scroll is set again on the next frame
// (for a second at most, and never once the person scrolls or types, the caret moves or the scroll
// is moved by anything else).
function scrollEditorTo(top) {
  const { view } = editor;
  const dom = view.scrollDOM;
  const kept = new KeptScroll(top);
  const selection = view.state.selection;
  let stopped = false;
  const stop = () => { stopped = true; };
  const events = ['wheel', 'keydown', 'pointerdown'];
  for (const name of events) dom.addEventListener(name, stop, { once: true, passive: true });
  const set = (to) => {
    dom.scrollTop = to;
    return dom.scrollTop;
  };
  const step = () => {
    if (!stopped && view.state.selection.eq(selection) && kept.step(dom, set)) {
      requestAnimationFrame(step);
      return;
    }
    for (const name of events) dom.removeEventListener(name, stop);
  };
  requestAnimationFrame(step);
}

let pendingOpen = null;
const tabs = new TabStrip($('panes'), {
  onActivate: async (tab, before) => {
    keepPlace(before);
    // Before a vault is open, a view's tab (settings) takes the place of the vault list, which comes
    // back when the tab closes.
    placeHosts();
    if (!state.vaultId) {
      $('panes').hidden = !tab;
      $('vaults').hidden = Boolean(tab);
    }
    if (!tab) {
      closeNote();
      return;
    }
    if (tab.view !== 'editor') {
      if (!views[tab.view].host.firstChild) await viewOpeners[tab.view]?.();
      return;
    }
    const asked = pendingOpen;
    pendingOpen = null;
    if (asked || editor.relPath !== tab.note_path) {
      await showNote(tab.note_path, asked || {});
      if (editor.relPath === tab.note_path) restorePlace(tab);
    } else if (before && before !== tab) {
      // Another tab of the same note (in another pane): its own scroll comes back.
      scrollEditorTo(tab.scroll || 0);
    }
  },
  onChange: () => persist(),
  // The editor moved into another pane lost its scroll: the tab's own comes back.
  onBeforeLayout: (before) => keepPlace(before),
  onLayout: () => {
    const moved = workspaceHost.parentElement;
    placeHosts();
    const tab = tabs.active;
    if (tab?.view === 'editor' && editor.relPath === tab.note_path) {
      scrollEditorTo(tab.scroll || 0);
    }
    if (moved !== workspaceHost.parentElement) editor.view.requestMeasure();
  },
  onRefused: (text) => notice.info(text),
});

// The panel's properties and outline of the open note, redrawn a moment after its text changes.
const OUTLINE_SHOWN = 500;
let drawnOutline = null;
function pageInfoSoon() {
  clearTimeout(pageInfoTimer);
  pageInfoTimer = setTimeout(drawPageInfo, 250);
}
function drawPageInfo() {
  // Read line by line from the editor's document: a long note joined into one string here made
  // tens of megabytes of garbage at every pause in typing, and kept the page large after it closed.
  const doc = editor?.relPath ? editor.view.state.doc : null;
  const outline = doc === null ? { headings: [], total: 0, frontEnd: 0 } : outlineOf(doc.iterLines(), OUTLINE_SHOWN);
  const props = doc === null ? [] : propertiesOf(doc.sliceString(0, outline.frontEnd));
  $('properties').replaceChildren(props.length
    ? h('dl', { class: 'page-properties' }, props.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]))
    : h('p', { class: 'hint' }, doc === null ? 'No note is open.' : 'This note has no properties.'));
  // A long note's outline lists its first headings only: a list of tens of thousands of buttons
  // took the window seconds to lay out at every pause in typing. Unchanged, it is not redrawn.
  const shown = outline.headings;
  const drawn = `${doc === null}\u0000${outline.total}\u0000${shown.map((hd) => `${hd.level} ${hd.from} ${hd.text}`).join('\u0000')}`;
  if (drawn === drawnOutline) return;
  drawnOutline = drawn;
  const more = outline.total > shown.length
    ? h('p', { class: 'hint' }, `and ${outline.total - shown.length} more headings`) : null;
  $('structure').replaceChildren(shown.length
    ? h('ul', { class: 'page-outline' }, shown.map((hd) => h('li', { style: `padding-left: ${(hd.level - 1) * 0.8}rem` },
      h('button', {
        onclick: () => {
          editor.view.dispatch({ selection: { anchor: Math.min(hd.from, editor.view.state.doc.length) }, scrollIntoView: true });
          editor.focus();
        },
      }, hd.text))))
    : h('p', { class: 'hint' }, doc === null ? 'No note is open.' : 'This note has no headings.'), ...(more ? [more] : []));
}

const references = new ReferencesPanel($('references'), {
  onOpen: (relPath) => openNote(relPath),
  onError: (err, context) => vaultError(err, context),
});
views.tags = new TagsView($('tags-view'), {
  onOpen: (relPath) => { closeViews(); openNote(relPath); },
  onError: (err, context) => vaultError(err, context),
  onClose: () => closeViews(),
});
views.graph = new GraphView($('graph-view'), {
  onOpen: (relPath) => { closeViews(); openNote(relPath); },
  onError: (err, context) => vaultError(err, context),
  onClose: () => closeViews(),
});

// The links that name no note: a source opens its note, Create makes the missing one.
views.unresolved = new UnresolvedView($('unresolved-view'), {
  onOpen: (relPath) => { closeViews(); openNote(relPath); },
  onCreate: (target) => { closeViews(); followLink(target); },
  onError: (err, context) => vaultError(err, context),
  onClose: () => closeViews(),
});

// History: the open note's versions and the deleted notes, a view in the main area.
views.history = new HistoryView($('history-view'), {
  notice,
  onError: (err, context) => vaultError(err, context),
  onClose: () => closeViews(),
  beforeWrite: () => flushEditor(),
  onRestored: async (relPath, reply) => {
    if (editor.relPath !== relPath) return;
    // The restored text is what the file now holds; bytes that are not text are read back instead.
    if (reply.content !== null) editor.show(state.vaultId, relPath, reply.content);
    else await openNote(relPath, { flush: false });
  },
  onOpenNote: async (relPath) => {
    await tree.load(state.vaultId);
    if (relPath) await openNote(relPath);
  },
});
function openHistory(mode) {
  if (!state.vaultId) return;
  showView('history');
  return views.history.show(state.vaultId, editor.relPath, mode);
}
$('open-history').addEventListener('click', () => openHistory('note'));

const settings = new SettingsView($('settings'), {
  notice,
  onKeysChanged: () => loadKeys(),
  // The editor's built-in rows (no command) and the task list's own keys are run where they apply.
  runnable: () => runnableIds(),
  vaultId: () => state.vaultId,
  onOpenNote: async (relPath) => { closeViews(); await openNote(relPath); },
  onOpenSync: () => windowViews['view.sync'](),
  onConfigChanged: async (section) => {
    if (section === 'editor') formatBar.shown = Boolean((await invoke('get_editor_config'))?.formatting_bar);
    if (section === 'files' && state.vaultId) await tree.load(state.vaultId);
    if (section === 'modules') await loadKeys();
    if (section === 'language') await loadDateLocale();
    // The reminder time follows its own settings and the day start it defaults to.
    if (section === 'notifications' || section === 'tasks') await reminders.refresh();
    if (section === 'updates') await updateOffer.refresh();
  },
  onUpdateStep: () => updateOffer.refresh(),
  diagnosticsFolder: () => parentFolder(picker.vaults.find((v) => v.id === state.vaultId)?.path),
});
const parentFolder = (path) => (typeof path === 'string' && path.includes('/') ? path.replace(/\/+$/, '').replace(/\/[^/]*$/, '') || '/' : null);

// Task reminders while the window is open; clicking one opens the agenda.
const reminders = new Reminders({
  vaultId: () => state.vaultId,
  onOpenAgenda: () => {
    keyCommands['app.tasks']();
    views.tasks.setMode('agenda');
  },
  onError: (err, context) => notice.error(err, context),
});
// An offered release in the status bar; Settings → Updates follows the same status.
const updateOffer = new UpdateOffer($('update-bar'), { notice, onChanged: () => settings.updates.redraw() });

// The agenda and the task list.
views.tasks = new TasksView($('tasks-view'), {
  notice,
  onOpen: (relPath) => { closeViews(); openNote(relPath); },
  // The open note's typed text is written first, so the list's page hash is checked against it.
  beforeEdit: () => flushEditor(),
  // A task edit rewrote a note: the editor takes its new text when it holds nothing unsaved.
  afterEdit: async (relPath) => { if (editor.relPath === relPath) await editor.reloadIfClean(); },
});
$('open-tasks').addEventListener('click', () => keyCommands['app.tasks']());

// The commands of the key map this window runs, and the keys the core resolved for them.
let strokes = new Map();
let keyListing = null;
const keyCommands = {
  'app.palette': () => switcher.open({ palette: true }),
  'app.journal': () => openToday(),
  'app.newNote': () => { if (state.vaultId) tree.newNote({ focus: true }); },
  'app.settings': () => { showView('settings'); settings.show().catch((err) => notice.error(err, 'The settings could not be read')); },
  'app.tags': () => { if (state.vaultId) { showView('tags'); views.tags.show(state.vaultId); } },
  'app.togglePanel': () => sides.togglePanel(),
  'app.tasks': () => {
    if (!state.vaultId) return;
    const shown = Boolean(tabs.allTabs().find((t) => t.view === 'tasks'));
    showView('tasks');
    if (!shown || !views.tasks.shown) views.tasks.show();
  },
};
// The editor's commands: formatting, blocks, tasks, inserting, history, search and the slash menu.
const editorRuns = editorCommands({
  notice,
  slash: () => editor.openSlashMenu(),
  pickDate: (insert) => pickDate(insert),
  askTaskField: (field, save) => askTaskField(field, save),
});
for (const [id, run] of Object.entries(editorRuns)) keyCommands[id] = () => run(editor);
let slashIds = new Set();
// The editor's keys as the core resolved them, asked before the editor's own: Ctrl+Enter cycles a
// task rather than adding a line, Ctrl+/ opens the slash menu rather than commenting the line out.
editor.onKey = (event) => {
  const command = commandForEvent(strokes, event, new Set(Object.keys(editorRuns)));
  if (!command) return false;
  event.preventDefault();
  keyCommands[command]();
  return true;
};

// Day picking for "Pick a date…": a date field in the notice.
function pickDate(insert) {
  const field = h('input', { type: 'date', class: 'date-pick', 'aria-label': 'Date', value: localDate() });
  notice.ask('Pick a date to link to.', [
    { label: 'Insert', primary: true, run: () => { if (field.value) insert(field.value); } },
    { label: 'Cancel', run: () => editor.focus() },
  ]);
  $('notice').prepend(field);
  field.focus();
}

// A task's start or due date (a date field) or repeat rule (a text field) asked for in the notice,
// its present value filled in; an emptied field clears it.
const TASK_FIELD_ASKS = {
  scheduled: 'Start date for', due: 'Due date for', rule: 'Repeat rule (such as "every week") for',
};
function askTaskField({ kind, value, task }, save) {
  const date = kind !== 'rule';
  const field = h('input', {
    type: date ? 'date' : 'text', class: date ? 'date-pick' : 'rule-pick', 'aria-label': TASK_FIELD_ASKS[kind], value,
  });
  const done = () => save(field.value);
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { event.preventDefault(); notice.hide(); done(); }
    if (event.key === 'Escape') { event.preventDefault(); notice.hide(); editor.focus(); }
  });
  notice.ask(`${TASK_FIELD_ASKS[kind]} "${task}"`, [
    { label: 'Set', primary: true, run: done },
    { label: 'Clear', run: () => save('') },
    { label: 'Cancel', run: () => editor.focus() },
  ]);
  $('notice').prepend(field);
  field.focus();
}

// The note's mode, from the note's menu: the front matter's "mode" line, saved as a mode change.
$('note-mode').addEventListener('change', async () => {
  if (!editor.relPath) return;
  try {
    await editor.setNoteMode($('note-mode').value);
  } catch (err) {
    notice.error(err, 'The note\'s mode could not be changed');
  }
  $('note-mode').value = editor.mode;
  editor.focus();
});

// The formatting bar, shown as the settings say; its key commands show, hide and reach it.
const formatBar = new FormatBar($('format-bar'), {
  title: (id) => commandTitle(id),
  run: (id) => keyCommands[id]?.(),
  back: () => editor.focus(),
});
function commandTitle(id) {
  for (const group of keyListing?.groups || []) {
    const found = (group.commands || []).find((c) => c.command === id);
    if (found) return found.title;
  }
  return id;
}
keyCommands['editor.toggleFormattingBar'] = async () => {
  try {
    formatBar.shown = await invoke('toggle_formatting_bar');
  } catch (err) {
    notice.error(err, 'The formatting bar setting could not be changed');
  }
};
// Move note to…: the tree's folder field on the open note's row.
keyCommands['note.moveTo'] = () => {
  if (!editor.relPath) return;
  const row = tree.rowOf(editor.relPath);
  if (row) tree.askFolder(row, editor.relPath);
};
// Rename in the file tree: the open note's row takes its new name.
keyCommands['files.rename'] = () => {
  const path = editor.relPath;
  const row = path && tree.rowOf(path);
  if (!row) return;
  tree.askName(row, path.split('/').pop().replace(/\.md$/i, ''), (next) => tree.renameNote(path, next));
};
keyCommands['editor.focusFormattingBar'] = () => {
  formatBar.shown = true;
  formatBar.focus();
};
invoke('get_editor_config').then((config) => { formatBar.shown = Boolean(config?.formatting_bar); }, () => {});
$('note-mode').parentElement.hidden = true;
// A note the core rewrote for a recording (today's journal note) is shown as the core wrote it
// when it holds no unsaved text; the tree gains a journal note made for it.
const recorder = new RecordButton($('voice-recorder'), {
  editor,
  vaultId: () => state.vaultId,
  notice,
  onJournal: async (update) => {
    if (editor.relPath === update.relPath && !editor.unsaved) {
      const head = editor.view.state.selection.main.head;
      editor.show(state.vaultId, update.relPath, update.content);
      editor.view.dispatch({ selection: { anchor: Math.min(head, update.content.length) } });
    }
    await tree.load(state.vaultId).catch((err) => notice.error(err, 'The notes could not be listed'));
    if (editor.relPath) tree.select(editor.relPath);
  },
});
keyCommands['voice.record'] = () => recorder.toggle();
// The pane's tabs from their keys and the palette.
Object.assign(keyCommands, {
  // A new tab holds a new note: a tab always shows a note or a view.
  'tab.new': () => { if (state.vaultId) tree.newNote({ newTab: true, focus: true }); },
  'tab.close': () => tabs.closeActive(),
  'tab.closeAll': () => tabs.closeAll(),
  'tab.closeOthers': () => tabs.closeOthers(),
  'tab.closeToRight': () => tabs.closeToRight(),
  'tab.next': () => tabs.step(1),
  'tab.previous': () => tabs.step(-1),
  'tab.moveLeft': () => tabs.move(-1),
  'tab.moveRight': () => tabs.move(1),
  'split.right': () => tabs.split('right'),
  'split.down': () => tabs.split('down'),
  'pane.moveTab': () => tabs.moveTabToNext(),
  'pane.close': () => tabs.closePane(),
  'pane.merge': () => tabs.merge(),
  'tab.moveToPane': () => choosePane('Move the tab to which pane?', (g) => tabs.moveTabTo(g)),
  'pane.mergeIntoPane': () => choosePane('Merge the pane into which pane?', (g) => tabs.merge(g)),
});
for (const [side, Side] of [['left', 'Left'], ['right', 'Right'], ['up', 'Up'], ['down', 'Down']]) {
  keyCommands[`pane.focus${Side}`] = () => tabs.focusToward(side);
  keyCommands[`pane.move${Side}`] = () => tabs.movePane(side);
  keyCommands[`tab.dock${Side}`] = () => tabs.dock(side);
}
// A pane picked from the others, numbered in reading order.
function choosePane(question, run) {
  const others = tabs.otherPanes();
  if (others.length === 0) {
    notice.info('There is no other pane.');
    return;
  }
  notice.ask(question, [...others.map((p) => ({ label: p.label, run: () => run(p.group) })),
    { label: 'Cancel', run: () => {} }]);
}
// The place in the note (scroll and caret) is kept shortly after it changes, so a closed window
// finds it again.
let placeTimer = null;
const keepPlaceSoon = () => {
  clearTimeout(placeTimer);
  placeTimer = setTimeout(() => { keepPlace(tabs.active); persist(); }, 400);
};
editor.view.scrollDOM.addEventListener('scroll', keepPlaceSoon, { passive: true });
editor.view.dom.addEventListener('keyup', keepPlaceSoon);
editor.view.dom.addEventListener('mouseup', keepPlaceSoon);
// The recording embedded on the caret's line plays, pauses and skips back.
function recordingHere(work) {
  const player = editor.relPath ? recordingAtCaret(editor.view) : null;
  if (player) work(player);
  else notice.info('Put the caret on the line of a recording to play it.');
}
keyCommands['voice.playPause'] = () => recordingHere((player) => player.toggle());
keyCommands['voice.seekBack'] = () => recordingHere((player) => player.seekBy(-10000));
keyCommands['app.toggleSidebar'] = () => sides.toggleSidebar();
// Export: the dialog for the open note; the page answers the core's rendering requests.
views.export = new ExportView($('export-view'), {
  onClose: () => closeViews(),
  beforeExport: () => flushEditor(),
  noteText: (relPath) => (editor.relPath === relPath ? editor.view.state.doc.toString() : ''),
});
answerArtifactRequests();
keyCommands['app.export'] = () => {
  if (!state.vaultId || !editor.relPath) return;
  const vault = picker.vaults.find((v) => v.id === state.vaultId);
  showView('export');
  views.export.show(state.vaultId, editor.relPath, vault ? vault.path : '');
};
$('export-note').addEventListener('click', () => keyCommands['app.export']());
// An inserted transcript rewrote the note: the editor takes its new text when it holds nothing unsaved.
editor.afterTranscript = async (relPath, reply) => {
  if (editor.relPath !== relPath || editor.unsaved) return;
  const head = editor.view.state.selection.main.head;
  editor.show(state.vaultId, relPath, reply.content);
  editor.view.dispatch({ selection: { anchor: Math.min(head, reply.content.length) } });
};
views.settings = settings;

// A switched-off module's buttons, panels and view tabs leave the window (and come back with it).
async function loadDisabled() {
  try {
    gated = gatedSurfaces(await invoke('get_disabled_commands'));
  } catch (err) {
    notice.error(err, 'The switched-off modules could not be read');
    return;
  }
  for (const surface of Object.values(MODULE_SURFACES)) {
    for (const id of surface.elements) $(id)?.classList.toggle('module-off', gated.elements.has(id));
  }
  const closing = tabs.allTabs().filter((t) => gated.views.has(t.view)).map((t) => t.id);
  if (closing.length) tabs.close(closing);
}

async function loadKeys() {
  await loadDisabled();
  try {
    keyListing = await invoke('get_keybindings');
    strokes = strokesByCommand(keyListing);
    slashIds = new Set(keyListing.groups.flatMap((g) => g.commands || [])
      .filter((c) => (c.surfaces || []).includes('slash')).map((c) => c.command));
    formatBar.retitle(commandTitle);
    sidebarTitles();
  } catch (err) {
    notice.error(err, 'The key bindings could not be read; the default keys stay');
  }
}

const picker = new VaultPicker($('vaults'), {
  onActivate: (id, how) => activateVault(id, how),
  // The open vault's typed text is kept before the vault goes.
  beforeClose: async (id) => {
    if (id !== state.vaultId) return;
    await editor.keepUnsaved();
    await flushEditor({ leaving: true });
  },
  onClosed: (id) => {
    if (id !== state.vaultId) return;
    leaveVault();
    showPicker();
    persist();
  },
  notice,
});

// The vault list: a view tab beside the notes once a vault is open, the whole main area before.
views.vaults = { host: $('vaults') };
viewOpeners.vaults = () => picker.refresh().catch((err) => notice.error(err, 'The vaults could not be listed'));
// On a first run the vault list also offers the sync account, where vaults come back from the relay.
const drawPicker = picker.render.bind(picker);
picker.render = () => { drawPicker(); $('vaults').append(syncEntry(() => windowViews['view.sync']())); };
function showPicker() {
  if (state.vaultId) {
    showView('vaults');
    return;
  }
  $('vaults').hidden = false;
  $('panes').hidden = true;
}

// The sidebar's buttons that act on a vault wait for one, saying why while none is open; each
// tooltip names the keys of the command the button runs.
const VAULT_BUTTONS = ['new-note', 'new-folder', 'today', 'drafts', 'toggle-journal-strip', 'open-tags', 'open-graph', 'open-tasks',
  'open-storage', 'open-history'];
const BUTTON_COMMANDS = {
  'new-note': 'app.newNote', today: 'app.journal', 'open-settings': 'app.settings', 'open-tags': 'app.tags',
  'open-tasks': 'app.tasks', 'open-activity': 'app.showActivity', 'open-graph': 'view.graph',
  'open-history': 'view.history', 'open-storage': 'view.storage',
};
function commandKeys(id) {
  for (const group of keyListing?.groups || []) {
    const found = (group.commands || []).find((c) => c.command === id);
    if (found) return (found.chords || []).map((c) => c.label || c.chord).filter(Boolean);
  }
  return [];
}
function sidebarTitles() {
  for (const button of document.querySelectorAll('.sidebar-actions button, .sidebar-foot button')) {
    if (button.dataset.title === undefined) button.dataset.title = button.title;
    const keys = commandKeys(BUTTON_COMMANDS[button.id]);
    const reason = button.disabled ? ' — open a vault first' : '';
    button.title = `${button.dataset.title}${keys.length ? ` (${keys.join(', ')})` : ''}${reason}`;
  }
}
function vaultButtons(open) {
  for (const id of VAULT_BUTTONS) $(id).disabled = !open;
  sidebarTitles();
}
vaultButtons(false);

// A vault just created opens on its welcome note when nothing of it was open before.
const WELCOME_NOTE = 'Welcome.md';

async function activateVault(id, { created = false } = {}) {
  await flushEditor();
  vanished.hide();
  tabs.unsaved.clear(); // the marks name notes of the vault being left; their slots keep the text
  await invoke('activate_vault', { id });
  const vault = picker.vaults.find((v) => v.id === id);
  state.vaultId = id;
  reminders.arm();
  vaultButtons(true);
  state.vaultName = vault ? vault.name : id;
  picker.activeId = id;
  picker.render();
  $('vault-name').textContent = state.vaultName;
  syncBar.refresh();
  search.setVault(id);
  switcher.setVault(id);
  views.tasks.setVault(id);
  tree.expanded = new Set(workspace.expanded(id));
  closeNote();
  // The last note is read while the tree is listed; it is shown only when the tree has it.
  const last = workspace.lastNote(id);
  const reads = last ? editor.read(id, last) : undefined;
  reads?.file.catch(() => {});
  await tree.load(id);
  $('vaults').hidden = true;
  $('panes').hidden = false;
  journalStrip.load(id);
  // The saved panes and tabs come back without the notes the vault no longer holds (nor the views of a
  // switched-off module).
  const saved = workspace.vault(id);
  tabs.restore(saved?.layout, saved?.focused_group,
    (t) => (t.view === 'editor' ? tree.entries.some((e) => e.rel_path === t.note_path) : Boolean(views[t.view]) && !gated.views.has(t.view)));
  const first = tabs.active;
  const lastKnown = last && tree.entries.some((e) => e.rel_path === last);
  if (first && first.view !== 'editor') {
    await tabs.activate(first.id);
  } else if (first || lastKnown) {
    if (first) {
      pendingOpen = first.note_path === last ? { reads } : {};
      await tabs.activate(first.id);
    } else await openNote(last, { reads });
    performance.mark('tovel-last-note-shown');
    // The log tells when a start was ready to write in (the start-time measurement reads it too).
    invoke('log_frontend', { level: 'info', message: 'the window shows the last note', source: 'startup' }).catch(() => {});
  } else if (created && tree.entries.some((e) => e.rel_path === WELCOME_NOTE)) {
    await openNote(WELCOME_NOTE);
  } else await persist();
  await takePendingCapture();
}

// Whether the open note's text is written (or, `leaving` it, may be left). A refused write never holds
// the user in the note once its text is in the recovery slot: the tab keeps saying why, and the text
// is offered on coming back. A note changed on disk stays until its question is answered, and text
// nothing holds is not left behind. Writes of the note's own file (history, tasks) still wait.
async function flushEditor({ leaving = false } = {}) {
  if (!editor.relPath) return true;
  try {
    await editor.flush();
    return true;
  } catch (err) {
    if (!leaving || err?.durability !== 'slot' || err.kind === 'StaleWrite') return false; // the refusal is on screen
    tabs.setUnsaved(editor.relPath, errorText(err));
    return true;
  }
}

// A note in the active note tab, or in a new tab (Ctrl+click on a link or a tree row).
async function openNote(relPath, { newTab = false, ...options } = {}) {
  pendingOpen = options;
  await tabs.openNote(relPath, { newTab });
  pendingOpen = null; // a refused tab leaves no read of its note for the next one
}

async function showNote(relPath, { flush = true, reads, focus = false } = {}) {
  if (flush && !(await flushEditor({ leaving: true }))) return;
  try {
    const opened = await editor.open(state.vaultId, relPath, reads);
    $('note-path').textContent = relPath;
    $('note-mode').value = editor.mode;
    $('note-mode').parentElement.hidden = false;
    formatBar.noteOpen = true;
    $('editor').hidden = false;
    $('empty').hidden = true;
    tree.select(relPath);
    notice.hide();
    references.show(state.vaultId, relPath);
    views.history.follow(state.vaultId, relPath);
    drawPageInfo();
    if (opened.recoveryError) notice.error(opened.recoveryError, `The unsaved changes of ${relPath} could not be read`);
    else if (opened.recovered) offerRecovered(relPath, tabs.unsaved.get(relPath));
    if (focus) editor.focus();
    await persist();
  } catch (err) {
    notice.error(err, `${relPath} could not be opened`);
  }
}

// The open note's name, edited in place in the note bar: Enter renames it through the tree's rename
// (which follows the note's tabs and offers the undo), Escape or leaving the field keeps the name.
function renameInNoteBar() {
  const relPath = editor.relPath;
  const bar = $('note-path');
  if (!relPath || bar.querySelector('input')) return;
  const name = relPath.split('/').pop().replace(/\.md$/i, '');
  const input = h('input', { type: 'text', class: 'note-name', value: name, 'aria-label': 'Note name' });
  let done = false;
  const finish = async (commit) => {
    if (done) return;
    done = true;
    const next = input.value.trim();
    bar.textContent = editor.relPath ?? '';
    if (commit && next && next !== name && editor.relPath === relPath) await tree.renameNote(relPath, next);
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    if (e.key === 'Escape') { e.preventDefault(); finish(false); editor.focus(); }
  });
  input.addEventListener('blur', () => finish(false));
  bar.replaceChildren(input);
  input.focus();
  input.select();
}

// An earlier session left unsaved text of this note in its recovery slot.
function offerRecovered(relPath, reason) {
  const why = reason ? `that could not be saved (${reason})` : 'from an earlier session';
  notice.ask(`${relPath} has unsaved changes ${why}.`, [
    {
      label: 'Restore them',
      primary: true,
      run: async () => {
        try {
          await editor.restoreRecovered();
          tabs.setUnsaved(relPath, null);
        } catch (err) {
          notice.error(err, `The unsaved changes of ${relPath} could not be restored`);
        }
      },
    },
    {
      label: 'Discard them',
      run: async () => {
        try {
          await editor.discardRecovered();
          tabs.setUnsaved(relPath, null);
        } catch (err) {
          notice.error(err, `The unsaved changes of ${relPath} could not be discarded`);
        }
      },
    },
  ]);
}

// Unsaved text whose note is gone (deleted elsewhere, or while the program was closed): each can be
// written back as the note it was.
async function showDrafts() {
  if (!state.vaultId) return;
  let drafts;
  try {
    drafts = await invoke('list_orphaned_drafts', { vaultId: state.vaultId });
  } catch (err) {
    notice.error(err, 'The drafts could not be listed');
    return;
  }
  if (drafts.length === 0) {
    notice.info('No unsaved text of a missing note is kept.');
    return;
  }
  const choices = drafts.map((draft) => ({
    label: `Recover ${draft.rel_path}`,
    run: async () => {
      try {
        const created = await invoke('recover_orphaned_draft', { vaultId: state.vaultId, relPath: draft.rel_path });
        await tree.load(state.vaultId);
        await openNote(created.rel_path);
      } catch (err) {
        notice.error(err, `${draft.rel_path} could not be recovered`);
      }
    },
  }));
  choices.push({ label: 'Close', run: () => {} });
  notice.ask(`Unsaved text of ${drafts.length} missing note${drafts.length === 1 ? '' : 's'} is kept.`, choices);
}

function closeNote() {
  editor.close();
  references.show(null, null);
  views.history.follow(state.vaultId, null);
  drawPageInfo();
  $('note-path').textContent = '';
  $('note-mode').parentElement.hidden = true;
  formatBar.noteOpen = false;
  $('save-state').textContent = '';
  $('editor').hidden = true;
  $('empty').hidden = false;
  tree.select(null);
}

function persist() {
  const { layout, focused_group: focused } = tabs.layout();
  return workspace.save(state.vaultId, layout, tree.expanded, focused);
}

// One question at a time about a note changed on disk while it held unsaved text: a refused save
// and the watcher's report of the same change must not stack two questions.
let conflictOpen = false;

function askConflict(text) {
  if (conflictOpen) return;
  conflictOpen = true;
  const settle = (work) => async () => {
    try {
      await work();
    } finally {
      conflictOpen = false;
    }
  };
  notice.ask(text, [
    {
      label: 'Keep mine as a conflict copy',
      primary: true,
      run: settle(async () => {
        try {
          const copy = await editor.keepMineAsConflictCopy();
          await tree.load(state.vaultId);
          tree.select(editor.relPath);
          notice.info(`Your text is kept in ${copy.rel_path}; the note shows what is on disk.`);
        } catch (e) {
          notice.error(e, 'The conflict copy could not be written');
        }
      }),
    },
    {
      label: 'Reload and discard my edits',
      run: settle(() => editor.discardAndReload().catch((e) => notice.error(e, 'The note could not be reloaded'))),
    },
  ]);
}

function refusedSave(err) {
  if (err && err.kind === 'StaleWrite') {
    askConflict(`${editor.relPath} changed on disk since it was opened, so your latest edits were not saved.`);
    return;
  }
  vaultError(err, `${editor.relPath} could not be saved`);
}

// The open vault's folder gone (deleted, moved, its drive unplugged): the panel in the tree's place
// says so by name and offers to find it again or to close the vault. The check is one listing of the
// vaults, made when a vault command fails, the watcher reports a change, or the window comes back.
const vanished = new VanishedPanel($('tree'), {
  listVaults: () => picker.refresh(),
  invoke,
  onGone: () => {
    notice.hide();
    // What was typed last goes to the slot now; the note's own file cannot take it.
    editor.keepUnsaved();
  },
  // The folder found again: the vault opens from it, its unsaved text offered as after a restart.
  onFound: async (vault, entry) => {
    leaveVault();
    workspace.moveVault(vault.id, entry.id);
    await picker.refresh().catch(() => {});
    await activateVault(entry.id).catch((err) => notice.error(err, `${vault.name} could not be opened`));
  },
  onClose: (vault) => picker.close(vault),
});
async function vaultGone() {
  if (!(await vanished.check(state.vaultId))) return false;
  if (editor.relPath && editor.unsaved) tabs.setUnsaved(editor.relPath, 'the vault folder is gone');
  return true;
}
// A view's or a save's failure: shown as the core worded it, unless the vault's folder is gone, which
// the panel says instead of the platform's error.
async function vaultError(err, context) {
  if (await vaultGone()) return;
  notice.error(err, context);
}
window.addEventListener('focus', () => { if (state.vaultId && !vanished.shown) vaultGone(); });

// The window lets go of the open vault (closed, or its folder gone): unsaved text is in its slots.
function leaveVault() {
  vanished.hide();
  tabs.unsaved.clear();
  closeNote();
  state.vaultId = null;
  state.vaultName = '';
  vaultButtons(false);
  $('vault-name').textContent = '';
  syncBar.refresh();
}

// Outside changes: the tree follows; the open note reloads when it holds no unsaved text, else the
// user is asked. The tree is listed again only when its rows may change: every save of a note, the
// window's own included, comes back here, and in a large vault the listing is long.
listen('vault://changed', async (payload) => {
  if (!payload || payload.vault_id !== state.vaultId) return;
  const scope = payload.scope || {};
  if (changesListing(payload.scope, tree.entries)) {
    await tree.load(state.vaultId);
    // A folder gone lists as an empty vault (or fails, which the tree's error handling catches).
    if (tree.entries.length === 0 && (vanished.shown || await vaultGone())) return;
  }
  if (editor.relPath) tree.select(editor.relPath);
  if (editor.relPath) references.refresh();
  views.unresolved.refresh();
  editor.refreshPages();
  const touched = scope.kind === 'all' || (scope.markdown || []).includes(editor.relPath);
  if (!touched || !editor.relPath) return;
  try {
    if (await editor.reloadIfClean()) return;
    if (!(await editor.diskMatches())) askConflict(`${editor.relPath} changed on disk while you were editing it.`);
  } catch (err) {
    vaultError(err, `${editor.relPath} could not be reloaded`);
  }
});

// The settings file edited outside: the vault list may have changed with it. A file that no longer
// loads keeps the previous settings; the user is told why.
listen('config://changed', () => {
  picker.refresh().catch((err) => notice.error(err, 'The vaults could not be listed'));
  settings.refresh().catch((err) => notice.error(err, 'The settings could not be read'));
  loadKeys();
});
listen('config://error', (payload) => {
  notice.error(payload, 'The settings file could not be loaded; the previous settings stay');
});

async function openToday() {
  return openDay(localDate(), "Today's page could not be opened");
}

async function openDay(date, failure = `The page of ${date} could not be opened`) {
  if (!state.vaultId) return;
  try {
    const path = await invoke('open_journal_day', { vaultId: state.vaultId, date });
    await tree.load(state.vaultId);
    await openNote(path);
    await journalStrip.refresh(date);
  } catch (err) {
    notice.error(err, failure);
  }
}
// A capture the core holds a route for is shown once a vault is open (and again whenever the window
// comes to the front, since a capture may arrive while it is behind another).
let takingCapture = null;
function takePendingCapture() {
  if (!state.vaultId || takingCapture) return takingCapture;
  takingCapture = (async () => {
    let reply;
    try {
      reply = await invoke('capture_take_pending');
    } catch (err) {
      notice.error(err, 'A waiting capture could not be placed');
      return;
    }
    const action = routeAction(reply);
    if (action.kind === 'open') await openDayAt(action.day, action.seq);
    else if (action.kind === 'today') await openToday();
    else if (action.kind === 'ask') {
      notice.ask("A capture is waiting in today's journal page.", [
        { label: "Open today's page", primary: true, run: () => openToday() },
        { label: 'Not now', run: () => {} },
      ]);
    }
  })().finally(() => { takingCapture = null; });
  return takingCapture;
}
window.addEventListener('focus', () => {
  reportOffset();
  reminders.arm();
  takePendingCapture();
});

// The core works out local days (today's journal page, a capture's day, reminders) with the device's
// offset from UTC as the window last reported it: reported at start and whenever the window comes
// back to the front, since the offset moves with summer time and travel.
let reportedOffset = null;
function reportOffset() {
  const offset = utcOffsetMinutes();
  if (offset === reportedOffset) return;
  reportedOffset = offset;
  invoke('reconcile_notifications', { utcOffsetMinutes: offset }).catch((err) => {
    reportedOffset = null;
    notice.error(err, 'The time zone could not be passed on');
  });
}

// A journal day with the caret at one of its blocks (or at its end).
async function openDayAt(day, seq) {
  await openDay(day);
  if (!editor.relPath || !editor.relPath.endsWith(`${day}.md`)) return;
  if (seq !== null) return caretAtBlock(seq);
  editor.view.dispatch({ selection: { anchor: editor.text.length }, scrollIntoView: true });
  editor.focus();
}

// The caret at the start of block `seq` of the open note, scrolled into view.
function caretAtBlock(seq) {
  editor.view.dispatch({ selection: { anchor: blockOffset(editor.text, seq) }, scrollIntoView: true });
  editor.focus();
}

const journalStrip = new JournalStrip($('journal-strip'), {
  onOpenDay: (date) => openDay(date),
  onError: (err, context) => vaultError(err, context),
});
$('toggle-journal-strip').addEventListener('click', () => journalStrip.toggle());

function wireActions() {
  $('show-vaults').addEventListener('click', async () => {
    await picker.refresh().catch((err) => notice.error(err, 'The vaults could not be listed'));
    showPicker();
  });
  // A new note is for writing in at once: the caret goes to its text, not to the button.
  $('new-note').addEventListener('click', () => tree.newNote({ focus: true }));
  $('note-path').addEventListener('click', () => renameInNoteBar());
  $('note-path').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === 'F2') { e.preventDefault(); renameInNoteBar(); }
  });
  $('new-folder').addEventListener('click', () => {
    const input = h('input', { type: 'text', class: 'tree-name', 'aria-label': 'Folder name', placeholder: 'Folder name' });
    $('tree').prepend(input);
    input.focus();
    input.addEventListener('keydown', async (e) => {
      if (e.key === 'Escape') input.remove();
      if (e.key === 'Enter') {
        e.preventDefault();
        const name = input.value;
        input.remove();
        const path = await tree.newFolder(name);
        if (path) { tree.expanded.add(path); tree.render(); }
      }
    });
  });
  $('today').addEventListener('click', () => openToday());
  $('open-settings').addEventListener('click', () => keyCommands['app.settings']());
  $('open-tags').addEventListener('click', () => keyCommands['app.tags']());
  $('open-graph').addEventListener('click', () => {
    if (!state.vaultId) return;
    showView('graph');
    views.graph.show(state.vaultId);
  });
  $('drafts').addEventListener('click', () => showDrafts());
  window.addEventListener('keydown', (e) => {
    if (e.defaultPrevented) return;
    // Ctrl+O always opens the quick switcher; the other keys are the user's, as the core resolved them.
    if (e.ctrlKey && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'o') {
      e.preventDefault();
      switcher.open();
      return;
    }
    // Read at each press, so a command added to the table later is reached by its keys too.
    const command = commandForEvent(strokes, e, new Set(Object.keys(keyCommands).filter((id) => !gated.commands.has(id))));
    if (!command) return;
    // The editor's commands act on the note: a field being typed in keeps its own keys (Ctrl+Z
    // undoes its own typing there).
    const target = e.target;
    const typing = target instanceof Element && !target.closest('#editor')
      && (target.matches('input, textarea, select') || target.isContentEditable);
    if (typing && editorRuns[command]) return;
    e.preventDefault();
    keyCommands[command]();
  });
  window.addEventListener('beforeunload', () => {
    editor.keepUnsaved();
    editor.flush().catch(() => {});
  });
  // Leaving the window (another program focused, the window hidden or closing) puts what was typed
  // into its recovery slot at once, rather than at the slot's next interval.
  window.addEventListener('blur', () => editor.keepUnsaved());
  window.addEventListener('pagehide', () => editor.keepUnsaved());
  document.addEventListener('visibilitychange', () => { if (document.hidden) editor.keepUnsaved(); });
}

// Dates and times are written in the interface language; without an answer, in the runtime's own.
function loadDateLocale() {
  return invoke('get_ui_language').then((language) => setDateLocale(language?.resolved), () => {});
}

async function boot() {
  drawIcons(document.querySelector('.sidebar'));
  wireActions();
  reportOffset();
  tabs.renderLayout();
  // Everything the first screen needs is asked for at once: the window shows the last note sooner.
  await Promise.all([
    invoke('get_app_version').then((v) => { $('version').textContent = v; }, () => { $('version').textContent = 'unknown'; }),
    workspace.load(),
    sides.load(),
    settings.refresh().catch((err) => notice.error(err, 'The settings could not be read')),
    loadKeys(),
    picker.refresh().catch((err) => notice.error(err, 'The vaults could not be listed')),
    loadDateLocale(),
    reminders.refresh(),
    updateOffer.refresh(),
  ]);
  const id = workspace.session.active_vault_id;
  const known = picker.vaults.find((v) => v.id === id && !v.unavailable);
  if (known) {
    try {
      await activateVault(id);
      return;
    } catch (err) {
      notice.error(err, `${known.name} could not be opened`);
    }
  }
  $('panes').hidden = true;
  $('vaults').hidden = false;
}

// Block-link copies are reported; the storage view lists unused assets.
editor.onBlockLink = (text, err) => {
  if (err) notice.error(err, 'The block link could not be copied');
  else if (text) notice.info(`Copied ${text}`);
};
const syncAssets = new AssetsPanel(() => (state.vaultId ? { id: state.vaultId } : null));
views.storage = new StorageView($('storage-view'), {
  onError: (err, context) => vaultError(err, context),
  onClose: () => closeViews(),
  onOpen: (relPath) => { closeViews(); openNote(relPath); },
  extra: (vaultId) => syncAssets.forVault(vaultId),
});
$('open-storage').addEventListener('click', () => {
  if (!state.vaultId) return;
  showView('storage');
  views.storage.show(state.vaultId);
});
// The index read again from the files on disk (after changes the watcher could not see).
async function rescanVault() {
  if (!state.vaultId) return;
  const id = state.vaultId;
  notice.info(`Rescanning ${state.vaultName}…`);
  try {
    await invoke('rescan_vault', { vaultId: id });
    notice.info(`${state.vaultName} was rescanned.`);
  } catch (err) {
    notice.error(err, `${state.vaultName} could not be rescanned`);
  }
}

// The activity feed: background work and how it ended, opened by its button or "Show activity".
views.activity = new ActivityView($('activity-view'), {
  onError: (err, context) => vaultError(err, context),
  onClose: () => closeViews(),
});
keyCommands['app.showActivity'] = () => {
  showView('activity');
  views.activity.show();
};
$('open-activity').addEventListener('click', () => keyCommands['app.showActivity']());

// The sync account: its pane, and a kit that still waits to be saved shown once the window is up.
views.sync = new SyncView($('sync-view'), { onClose: () => closeViews(), onGetVault: () => windowViews['sync.getVault'](), onRead: () => syncBar.refresh() });
$('open-sync').addEventListener('click', () => windowViews['view.sync']());

// The open vault's sync: the indicator in the status bar (read again whenever sync may have moved),
// the fork alarm's banner, the tree's marks on notes waiting for a decision, and the vault's view.
views.vaultSync = new VaultSyncView($('vault-sync-view'), {
  vault: () => (state.vaultId ? { id: state.vaultId, name: state.vaultName } : null),
  onClose: () => closeViews(),
  onChanged: () => syncBar.refresh(),
  onAccount: (id) => windowViews[id](),
  onKitPending: () => views.sync.showPendingKit(),
  onRecovered: async (entry) => { await picker.refresh(); await activateVault(entry.id); },
});
viewOpeners.vaultSync = () => views.vaultSync.show();
const syncBar = new SyncIndicatorBar(document.querySelector('footer.status'), $('sync-banner'), {
  vaultId: () => state.vaultId,
  onAction: (action) => {
    const account = { signIn: 'sync.signIn', unlock: 'sync.unlock', account: 'view.sync' }[action];
    return windowViews[account || 'view.vaultSync']();
  },
  onRead: (status, account, _view, marks) => {
    tree.setSyncMarks(marks);
    if (!views.vaultSync.host.hidden) views.vaultSync.render({ status, account });
  },
});
for (const event of ['sync://progress', 'sync://complete', 'sync://session-ended', 'vault://changed']) listen(event, () => syncBar.refresh());
window.addEventListener('focus', () => syncBar.refresh());
// The core learns the relay's reachability from its requests and tells no event of it: read again now and then.
setInterval(() => syncBar.refresh(), 10000);
// The page tells the core when the network comes and goes; the core's reachability then reads as it.
const reportReachability = (online) => invoke('sync_set_reachability', { online })
  .catch((err) => notice.error(err, 'The network change could not be told to sync')).then(() => syncBar.refresh());
window.addEventListener('online', () => reportReachability(true));
window.addEventListener('offline', () => reportReachability(false));

window.tovelReady = boot();
window.tovelReady.then(() => views.sync.showPendingKit());

// The views no key-map command opens, run from the command palette as their buttons run them.
const windowViews = {
  ...Object.fromEntries(SYNC_ACTIONS.map((action) => [action.id, () => { showView('sync'); return views.sync.run(action.id); }])),
  ...Object.fromEntries(VAULT_SYNC_ACTIONS.map((action) => [action.id, () => { showView('vaultSync'); return views.vaultSync.run(action.id); }])),
  'view.history': () => $('open-history').click(),
  'view.deleted': () => openHistory('deleted'),
  'view.graph': () => $('open-graph').click(),
  'view.storage': () => $('open-storage').click(),
  [ASSETS_ACTION.id]: async () => {
    if (!state.vaultId) return;
    showView('storage');
    await views.storage.show(state.vaultId);
    await syncAssets.open();
  },
  'view.unresolved': () => {
    if (!state.vaultId) return;
    showView('unresolved');
    views.unresolved.show(state.vaultId);
  },
  'vault.rescan': () => rescanVault(),
  // Settings → Updates and Reminders, the update's next step, what is new, and the diagnostics log.
  'update.step': async () => {
    if (!(await updateOffer.step())) notice.info('No update step is waiting.');
  },
  'update.whatsNew': () => updateOffer.reopenWhatsNew(),
  'update.settings': () => settingsAt('#setting-updates-check'),
  'reminders.settings': () => settingsAt('#setting-notifications-enabled'),
  'app.saveDiagnostics': () => settingsAt('#diagnostics-dest'),
  // The transcript panel under the recording on the caret's line takes the focus: Tab walks its
  // buttons, Escape goes back to the text.
  'view.transcript': () => {
    const target = editor.relPath ? recordingOfLine(editor.view.state.doc.lineAt(editor.view.state.selection.main.head).text) : null;
    const panel = target ? editor.view.dom.querySelector(`.transcript-panel[data-recording="${CSS.escape(target)}"]`) : null;
    const button = panel && !panel.hidden ? panel.querySelector('button:not([disabled])') : null;
    if (button) button.focus();
    else notice.info(target ? 'This recording has nothing to do with its transcript now.' : 'Put the caret on the line of a recording to reach its transcript.');
  },
};
editor.view.dom.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !e.target.closest?.('.transcript-panel')) return;
  e.preventDefault();
  e.stopPropagation();
  editor.view.focus();
});

// Settings open with the focus on one of its fields.
async function settingsAt(selector) {
  showView('settings');
  await settings.show().catch((err) => notice.error(err, 'The settings could not be read'));
  const field = settings.host.querySelector(selector);
  field?.scrollIntoView({ block: 'center' });
  field?.focus();
}

// Keyboard reach of the views: focus moves into one as it shows, and back to the note when it goes
// while holding focus; Escape leaves the view it is pressed in.
const viewHosts = () => [...new Set(Object.values(views).map((view) => view.host))];
const viewWatch = new MutationObserver((records) => {
  for (const { target, oldValue } of records) {
    const wasHidden = oldValue !== null;
    if (wasHidden && !target.hidden) focusView(target);
    else if (!wasHidden && target.hidden && editor.relPath
      && (target.contains(document.activeElement) || document.activeElement === document.body)) editor.view.focus();
  }
});
for (const host of viewHosts()) viewWatch.observe(host, { attributes: true, attributeFilter: ['hidden'], attributeOldValue: true });
window.addEventListener('keydown', (e) => {
  if (!viewToLeave(e, viewHosts())) return;
  e.preventDefault();
  closeViews();
});
