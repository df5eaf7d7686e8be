// The history view: the open note's timeline (grouped as the core groups it, newest first, older
// pages on request), one version's text or its changes against the version before it or against the
// note as it is now, naming a version, putting a version back over the note or copying it into a new
// note; and the deleted notes whose history is kept, each restorable or forgettable.
import { invoke } from '../bridge.js';
import { clear, h } from '../ui/dom.js';
import {
  appendRows, bandLabel, classLabel, contentNote, devicesLabel, diffModel, foldContext, groupTimeline, lineSign,
  restoreAllSummary, restoreTargets, runSpan, sittingLabel,
} from './timeline.js';
import { healthLines } from '../warnings/health_text.js';
import { momentText, timeText } from '../dates/dates.js';

const PAGE_SIZE = 50;
const TODAY_BANDS = new Set(['just_now', 'last_hour', 'earlier_today']);
const when = (ms) => momentText(ms);

function diffLine(line) {
  return h('div', { class: `diff-line diff-${line.kind}`, role: 'row' },
    h('span', { class: 'diff-num' }, line.oldLine ?? ''),
    h('span', { class: 'diff-num' }, line.newLine ?? ''),
    h('span', { class: 'diff-sign' }, lineSign(line.kind)),
    h('span', { class: 'diff-text' }, line.runs.map((run) => (run.emphasis ? h('mark', {}, run.text) : run.text))));
}

export class HistoryView {
  // beforeWrite() settles true when the editor's typed text is saved (a restore must not race it, a
  // listing must include it);
  // onRestored(relPath, reply) shows the restored text; onOpenNote(relPath) reloads the tree and
  // opens a note the view wrote (only reloads the tree when relPath is null).
  constructor(host, { notice, onError, onClose, beforeWrite, onRestored, onOpenNote }) {
    this.host = host;
    this.notice = notice;
    this.onError = onError;
    this.onClose = onClose;
    this.beforeWrite = beforeWrite;
    this.onRestored = onRestored;
    this.onOpenNote = onOpenNote;
    this.vaultId = null;
    this.relPath = null;
    this.mode = 'note';
    this.serial = 0;
    this.unfolded = new Set(); // the runs shown save by save; kept while the view stays on one note
    this.reset();
  }

  reset() {
    this.rows = [];
    this.cursor = null;
    this.origin = null;
    this.selected = null; // {revision, anchor}: the newest and oldest row of the span shown
    this.versus = 'predecessor'; // or 'current', or 'text'
  }

  get shown() {
    return !this.host.hidden;
  }

  hide() {
    this.host.hidden = true;
  }

  // Opens the view on a note's history ('note') or on the deleted notes ('deleted').
  async show(vaultId, relPath, mode = 'note') {
    this.host.hidden = false;
    if (vaultId !== this.vaultId || relPath !== this.relPath) this.unfolded = new Set();
    this.vaultId = vaultId;
    this.relPath = relPath;
    this.mode = mode;
    await this.load();
  }

  // The open note changed: a view on a note's history follows it.
  follow(vaultId, relPath) {
    if (!this.shown || (vaultId === this.vaultId && relPath === this.relPath)) return null;
    if (this.mode !== 'note') {
      this.relPath = relPath; // the "This note" tab opens on it
      return null;
    }
    return this.show(vaultId, relPath, 'note');
  }

  async load() {
    const serial = ++this.serial;
    this.reset();
    this.renderFrame();
    if (this.mode === 'deleted') return this.loadDeleted(serial);
    if (!this.relPath) {
      this.status('Open a note to see its history.');
      return null;
    }
    // What was typed is saved first, so the newest version is listed; a refused save is shown by the
    // editor and the versions recorded so far are listed all the same.
    await this.beforeWrite();
    if (serial !== this.serial) return null;
    const args = { vaultId: this.vaultId, relPath: this.relPath };
    try {
      const probe = await invoke('history_page_probe', args);
      if (serial !== this.serial) return null;
      if (!probe.has_history) {
        this.status('No saved versions of this note yet.');
        return null;
      }
      const [page, origin] = await Promise.all([
        invoke('history_list', { ...args, cursor: null, limit: PAGE_SIZE }),
        invoke('history_origin', args),
      ]);
      if (serial !== this.serial) return null;
      this.rows = page.rows;
      this.cursor = page.next_cursor;
      this.origin = origin;
    } catch (err) {
      if (serial === this.serial) this.onError(err, `The history of ${this.relPath} could not be read`);
      return null;
    }
    this.renderTimeline();
    return null;
  }

  async more() {
    const serial = this.serial;
    let page;
    try {
      page = await invoke('history_list', { vaultId: this.vaultId, relPath: this.relPath, cursor: this.cursor, limit: PAGE_SIZE });
    } catch (err) {
      this.onError(err, `Older versions of ${this.relPath} could not be read`);
      return;
    }
    if (serial !== this.serial) return;
    this.rows = appendRows(this.rows, page.rows);
    this.cursor = page.next_cursor;
    this.renderTimeline();
  }

  // ---- Drawing ---------------------------------------------------------------------------------

  renderFrame() {
    clear(this.host);
    const tab = (id, mode, label) => h('button', {
      id, class: this.mode === mode ? 'history-tab chosen' : 'history-tab', 'aria-pressed': String(this.mode === mode),
      onclick: () => this.show(this.vaultId, this.relPath, mode),
    }, label);
    this.statusLine = h('p', { id: 'history-status', class: 'hint' });
    this.healthLine = h('div', { id: 'history-health', class: 'history-health', role: 'status' });
    this.showHealth(this.healthLine, this.vaultId);
    this.timeline = h('div', { id: 'history-timeline', class: 'history-timeline' });
    this.detail = h('div', { id: 'history-detail', class: 'history-detail' });
    this.host.append(
      h('header', { class: 'settings-head' },
        h('h2', {}, this.mode === 'note' && this.relPath ? `History of ${this.relPath}` : 'History'),
        h('div', { class: 'history-tabs' },
          tab('history-tab-note', 'note', 'This note'),
          tab('history-tab-deleted', 'deleted', 'Deleted notes'),
          h('button', { id: 'history-refresh', onclick: () => this.load() }, 'Refresh'),
          h('button', { id: 'history-close', onclick: () => this.onClose() }, 'Close'))),
      this.healthLine,
      this.statusLine);
    if (this.mode === 'note') this.host.append(h('div', { class: 'history-body' }, this.timeline, this.detail));
  }

  // Whether page history is being kept for the vault, and what it has lost, as the core counts it.
  async showHealth(el, vaultId) {
    let reply;
    try {
      reply = await invoke('history_health', { vaultId });
    } catch (err) {
      el.replaceChildren(h('p', { class: 'hint' }, `The health of page history could not be read: ${err?.message ?? err}`));
      return;
    }
    const { degraded, lines } = healthLines(reply);
    el.dataset.degraded = String(degraded);
    const shown = lines.map((line) => h('p', { class: 'hint' }, line));
    if (degraded) shown.unshift(h('p', { class: 'setting-error' }, 'Page history is not being kept for this vault now.'));
    el.replaceChildren(...shown);
  }

  status(text) {
    this.statusLine.textContent = text;
  }

  renderTimeline() {
    clear(this.timeline);
    this.status(this.rows.length ? '' : 'No versions to show.');
    for (const band of groupTimeline(this.rows)) {
      this.timeline.append(h('h3', { class: 'history-band' }, bandLabel(band.band)));
      for (const group of band.groups) {
        const sitting = sittingLabel(group.sitting, when);
        const box = h('ol', { class: 'history-group', dataset: { group: group.key } });
        for (const run of group.runs) this.renderRun(box, run, band.band);
        this.timeline.append(h('section', { class: 'history-sitting' },
          sitting ? h('p', { class: 'history-sitting-label' }, sitting) : null, box));
      }
    }
    if (this.cursor) {
      this.timeline.append(h('button', { id: 'history-more', onclick: () => this.more() }, 'Show older versions'));
    }
    if (this.origin) {
      this.timeline.append(h('p', { id: 'history-origin', class: 'hint' },
        `History begins ${when(this.origin.minted_at_ms)} (${classLabel(this.origin.class).toLowerCase()}).`));
    }
  }

  renderRun(box, run, band) {
    const folded = run.rows.length > 1 && !this.unfolded.has(run.key);
    if (folded) {
      const { revision, anchor } = runSpan(run);
      box.append(h('li', {}, this.rowButton(revision, anchor, band),
        h('button', {
          class: 'history-unfold', title: 'Show each save of this burst',
          onclick: () => { this.unfolded.add(run.key); this.renderTimeline(); },
        }, `+${run.rows.length - 1}`)));
      return;
    }
    for (const row of run.rows) box.append(h('li', {}, this.rowButton(row, row, band)));
  }

  rowButton(row, anchor, band) {
    const time = TODAY_BANDS.has(band) ? timeText(row.minted_at_ms) : when(row.minted_at_ms);
    const note = contentNote(row.content);
    const chosen = this.selected && this.selected.revision.id === row.id && this.selected.anchor.id === anchor.id;
    return h('button', {
      class: chosen ? 'history-row chosen' : 'history-row',
      dataset: { id: row.id, anchor: anchor.id, class: row.class },
      onclick: () => this.select(row, anchor),
    },
    h('span', { class: 'history-time' }, time),
    row.label ? h('span', { class: 'history-label' }, row.label) : null,
    h('span', { class: 'history-kind' }, classLabel(row.class)),
    row.role === 'origin' ? h('span', { class: 'history-origin-mark' }, 'history begins here') : null,
    h('span', { class: 'history-devices' }, devicesLabel(row.devices_spec)),
    note ? h('span', { class: 'history-unavailable' }, note) : null);
  }

  // ---- One version -----------------------------------------------------------------------------

  select(revision, anchor) {
    this.selected = { revision, anchor };
    this.renderTimeline();
    return this.renderDetail();
  }

  async renderDetail() {
    const { revision, anchor } = this.selected;
    const serial = this.serial;
    clear(this.detail);
    const mode = (id, versus, label) => h('button', {
      id, class: this.versus === versus ? 'history-mode chosen' : 'history-mode', 'aria-pressed': String(this.versus === versus),
      onclick: () => { this.versus = versus; this.renderDetail(); },
    }, label);
    const body = h('div', { id: 'history-view-body', class: 'history-view-body' });
    this.detail.append(
      h('h3', {}, revision.label ? `${revision.label} · ` : '', `${classLabel(revision.class)}, ${when(revision.minted_at_ms)}`),
      h('div', { class: 'history-modes' },
        mode('history-show-changes', 'predecessor', 'Changes'),
        mode('history-show-current', 'current', 'Compared with the note now'),
        mode('history-show-text', 'text', 'Text')),
      body,
      this.actions(revision));
    if (!revision.viewable && this.versus !== 'predecessor') {
      body.append(h('p', { class: 'hint' }, `This version cannot be shown: ${contentNote(revision.content)}.`));
      return;
    }
    const args = { vaultId: this.vaultId, relPath: this.relPath, revisionId: revision.id };
    try {
      if (this.versus === 'text') {
        const text = await invoke('history_content', args);
        if (serial !== this.serial || this.selected?.revision !== revision) return;
        body.append(h('pre', { id: 'history-text', class: 'history-text' }, text));
      } else {
        const reply = await invoke('history_diff', { ...args, anchorId: anchor.id, versus: this.versus });
        if (serial !== this.serial || this.selected?.revision !== revision) return;
        this.renderDiff(body, diffModel(reply));
      }
    } catch (err) {
      this.onError(err, 'This version could not be read');
    }
  }

  renderDiff(body, model) {
    const againstNow = this.versus === 'current';
    body.append(h('p', { id: 'history-diff-summary', class: 'history-diff-summary' },
      model.note ?? `${model.added} line${model.added === 1 ? '' : 's'} added, ${model.removed} removed`,
      againstNow && model.kind === 'changed' ? ' (− this version, + the note now)' : ''));
    const lines = h('div', { id: 'history-diff', class: 'history-diff', role: 'table' });
    for (const line of foldContext(model.lines)) {
      if (line.kind !== 'fold') {
        lines.append(diffLine(line));
        continue;
      }
      const fold = h('button', {
        class: 'diff-fold',
        onclick: () => fold.replaceWith(...line.lines.map(diffLine)),
      }, `${line.lines.length} unchanged lines`);
      lines.append(fold);
    }
    body.append(lines);
  }

  actions(revision) {
    const name = h('input', {
      type: 'text', id: 'history-label-input', 'aria-label': 'Name of this version', placeholder: 'Name this version',
      value: revision.label ?? '',
    });
    const form = h('form', {
      class: 'history-name',
      onsubmit: (e) => { e.preventDefault(); this.setLabel(revision, name.value); },
    }, name, h('button', { id: 'history-label-save', type: 'submit' }, 'Name'),
    revision.label ? h('button', { id: 'history-label-clear', type: 'button', onclick: () => this.setLabel(revision, null) }, 'Remove name') : null);
    return h('div', { class: 'history-actions' },
      revision.restorable ? h('button', { id: 'history-restore', class: 'primary', onclick: () => this.askRestore(revision) }, 'Restore this version') : null,
      revision.viewable ? h('button', { id: 'history-copy', onclick: () => this.copy(revision) }, 'Copy to a new note') : null,
      form);
  }

  async setLabel(revision, label) {
    try {
      await invoke('history_set_label', { vaultId: this.vaultId, relPath: this.relPath, revisionId: revision.id, label });
    } catch (err) {
      this.onError(err, 'The version could not be named');
      return;
    }
    await this.load();
  }

  askRestore(revision) {
    const relPath = this.relPath;
    this.notice.ask(`Put the version of ${when(revision.minted_at_ms)} back over ${relPath}? The text it holds now stays in its history.`, [
      { label: 'Restore', primary: true, run: () => this.restore(relPath, revision) },
      { label: 'Cancel', run: () => {} },
    ]);
  }

  async restore(relPath, revision) {
    if (!(await this.beforeWrite())) return;
    let reply;
    try {
      reply = await invoke('history_restore', { vaultId: this.vaultId, relPath, revisionId: revision.id });
    } catch (err) {
      // The core refuses a note it holds no copy of as it is now (or one changed meanwhile): its
      // words say which, and nothing was written.
      this.onError(err, `${relPath} was not restored`);
      return;
    }
    await this.onRestored(relPath, reply);
    this.notice.info(`${relPath} holds the version of ${when(revision.minted_at_ms)} again.`);
    if (this.relPath === relPath) await this.load();
  }

  async copy(revision) {
    let reply;
    try {
      reply = await invoke('history_copy_to_note', { vaultId: this.vaultId, relPath: this.relPath, revisionId: revision.id });
    } catch (err) {
      this.onError(err, 'The version could not be copied into a new note');
      return;
    }
    await this.onOpenNote(reply.rel_path);
    this.notice.info(`The version of ${when(revision.minted_at_ms)} is now the note ${reply.rel_path}.`);
  }

  // ---- Deleted notes ---------------------------------------------------------------------------

  async loadDeleted(serial) {
    let deleted;
    try {
      deleted = await invoke('history_deleted', { vaultId: this.vaultId });
    } catch (err) {
      if (serial === this.serial) this.onError(err, 'The deleted notes could not be listed');
      return;
    }
    if (serial !== this.serial) return;
    this.deleted = deleted;
    const list = h('ul', { id: 'history-deleted-list', class: 'history-deleted-list' });
    for (const page of deleted) list.append(this.deletedRow(page));
    if (deleted.length === 0) list.append(h('li', { class: 'hint' }, 'No deleted note has its history kept here.'));
    this.host.append(
      h('div', { class: 'history-actions' },
        h('button', { id: 'history-restore-all', disabled: deleted.length === 0, onclick: () => this.restoreAll() }, 'Restore all'),
        h('button', { id: 'history-forget-all', disabled: deleted.length === 0, onclick: () => this.askForget(deleted) }, 'Forget all')),
      list);
  }

  deletedRow(page) {
    const target = h('input', { type: 'text', class: 'deleted-target', 'aria-label': `Restore ${page.path} to`, value: page.path });
    return h('li', { class: 'deleted-row', dataset: { page: page.id, path: page.path } },
      h('span', { class: 'deleted-path' }, page.path),
      h('span', { class: 'hint' }, `deleted ${when(page.retired_at_ms)} · ${page.revisions} version${page.revisions === 1 ? '' : 's'}`),
      h('div', { class: 'deleted-tools' },
        target,
        h('button', { class: 'deleted-restore', onclick: () => this.restoreDeleted(page, target.value.trim()) }, 'Restore'),
        h('button', { class: 'deleted-forget', onclick: () => this.askForget([page]) }, 'Forget history')));
  }

  async restoreDeleted(page, relPath) {
    try {
      await invoke('history_restore_deleted', { vaultId: this.vaultId, pageId: page.id, relPath });
    } catch (err) {
      this.onError(err, `${page.path} was not restored`);
      return;
    }
    await this.onOpenNote(relPath);
    this.notice.info(`${relPath} is back.`);
    await this.show(this.vaultId, this.relPath, 'deleted');
  }

  async restoreAll() {
    let outcome;
    try {
      outcome = await invoke('history_restore_all', { vaultId: this.vaultId, pages: restoreTargets(this.deleted) });
    } catch (err) {
      this.onError(err, 'The deleted notes were not restored');
      return;
    }
    if (outcome.restored > 0) await this.onOpenNote(null);
    this.notice.info(restoreAllSummary(outcome));
    await this.show(this.vaultId, this.relPath, 'deleted');
  }

  // Forgetting cannot be undone, so it is asked first.
  askForget(pages) {
    const what = pages.length === 1 ? `the history of ${pages[0].path}` : `the history of ${pages.length} deleted notes`;
    this.notice.ask(`Forget ${what}? Its versions are deleted on this device and on your other devices.`, [
      { label: 'Forget', primary: true, run: () => this.forget(pages) },
      { label: 'Cancel', run: () => {} },
    ]);
  }

  async forget(pages) {
    try {
      if (pages.length === 1) await invoke('history_forget', { vaultId: this.vaultId, pageId: pages[0].id });
      else await invoke('history_forget_all', { vaultId: this.vaultId, pageIds: pages.map((p) => p.id) });
    } catch (err) {
      this.onError(err, 'The history was not forgotten');
      return;
    }
    await this.show(this.vaultId, this.relPath, 'deleted');
  }
}
