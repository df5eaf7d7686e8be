// The tasks view: the vault's agenda (overdue, today, upcoming by day, undated, done, cancelled) and
// its task list by state, as the core groups them. A task is checked off, moved to another state,
// given other dates or another rule, or skipped to its next date through the core's task commands,
// each against the page hash the list was read with; a list older than its note is refused by the
// core, and the view then offers to read it again. After every other edit it reads the list afresh.
import { invoke, listen } from '../bridge.js';
import { clear, errorText, h } from '../ui/dom.js';
import { calendarDayText } from '../dates/dates.js';
import {
  BUCKET_TITLES, DATE_TITLES, STATE_MARKS, STATE_TITLES, badgeView, bucketSections, changesDates, dateChangeArgs,
  isStale, moveDueRows, msUntil, reasonText, ruleSummary, shownRowCount, undoRows, utcOffsetMinutes,
} from './agenda_text.js';
import { pickAfterClick, stateChanges, undoStateChanges } from './bulk_states.js';

const PREVIEW_PAUSE_MS = 150;
const RELOAD_PAUSE_MS = 80;
// Finished tasks are folded away until asked for.
const CLOSED_BUCKETS = new Set(['done', 'cancelled']);

const taskKey = (row) => `${row.rel_path}\u0000${row.seq}`;

export class TasksView {
  // onOpen(relPath) opens a note; beforeEdit() writes the open note's pending text first (its hash is
  // what the list was read against); afterEdit(relPath) lets the window take the note's new text.
  constructor(host, { notice, onOpen, beforeEdit, afterEdit }) {
    this.host = host;
    this.notice = notice;
    this.onOpen = onOpen || (() => {});
    this.beforeEdit = beforeEdit || (async () => {});
    this.afterEdit = afterEdit || (async () => {});
    this.vaultId = null;
    this.mode = 'agenda';
    this.agenda = null;
    this.list = null;
    this.loadError = null;
    this.serial = 0;
    this.editing = null; // {key, kind: 'dates' | 'rule'} of the row whose editor is open
    this.busy = false;
    this.dayTimer = null;
    this.reloadTimer = null;
    this.openBuckets = new Set();
    // The task list's rows picked with Ctrl+click or Shift+click, for one change of state.
    this.picked = new Set();
    this.pickAnchor = null;
    this.listRows = new Map(); // key → row, in the order the list shows them
    listen('vault://changed', (payload) => {
      // An open date or rule editor keeps what is typed; its save is checked against the page anyway.
      if (payload && payload.vault_id === this.vaultId && this.shown && !this.editing) this.scheduleReload();
    });
  }

  setVault(vaultId) {
    this.vaultId = vaultId;
    this.agenda = null;
    this.list = null;
    this.editing = null;
    if (!this.host.hidden) this.reload({ force: true });
  }

  get shown() {
    return !this.host.hidden;
  }

  // Shows the view; a vault id given here becomes the view's vault.
  async show(vaultId) {
    if (vaultId !== undefined && vaultId !== this.vaultId) {
      this.vaultId = vaultId;
      this.agenda = null;
      this.list = null;
      this.editing = null;
    }
    this.host.hidden = false;
    await this.reload({ force: true });
    const first = this.host.querySelector('.task-check, .tasks-tab');
    if (first) first.focus();
  }

  hide() {
    this.host.hidden = true;
    this.editing = null;
    clearTimeout(this.dayTimer);
    clearTimeout(this.reloadTimer);
  }

  toggle() {
    if (this.shown) this.hide();
    else return this.show();
  }

  scheduleReload() {
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => this.reload(), RELOAD_PAUSE_MS);
  }

  // Reads the shown list afresh; an answer overtaken by a newer request is dropped. While a date or
  // rule editor is open the list stays as it was (redrawing would sweep away what is typed) unless
  // the user asked for the reload; the editor's save is checked against the page either way.
  async reload({ force = false } = {}) {
    if (this.editing && !force) return;
    const serial = ++this.serial;
    if (!this.vaultId) {
      this.agenda = null;
      this.list = null;
      this.render();
      return;
    }
    try {
      if (this.mode === 'agenda') {
        const agenda = await invoke('vault_agenda', { vaultId: this.vaultId, utcOffsetMinutes: utcOffsetMinutes() });
        if (serial !== this.serial || (this.editing && !force)) return;
        this.agenda = agenda;
        this.armDayChange(agenda.day.next_boundary);
      } else {
        const list = await invoke('vault_tasks', { vaultId: this.vaultId });
        if (serial !== this.serial || (this.editing && !force)) return;
        this.list = list;
      }
      this.loadError = null;
    } catch (err) {
      if (serial !== this.serial || (this.editing && !force)) return;
      this.loadError = err;
    }
    this.render();
  }

  // The agenda's day changes at the configured day start: the view then reads it again.
  armDayChange(boundary) {
    clearTimeout(this.dayTimer);
    const wait = msUntil(boundary);
    if (wait === null) return;
    // Timers cannot wait longer than about 24.8 days; a day is far shorter.
    this.dayTimer = setTimeout(() => { if (this.shown) this.reload(); }, Math.min(wait + 1000, 2 ** 31 - 1));
  }

  setMode(mode) {
    if (this.mode === mode) return;
    this.mode = mode;
    this.editing = null;
    this.picked.clear();
    this.reload({ force: true });
  }

  // ---- Editing ----

  // Runs one task command. A refusal because the list is older than the note is offered as a
  // reload; any other failure is shown in the core's words.
  async edit(label, work) {
    if (this.busy) {
      this.render(); // puts back a checkbox clicked while another edit runs
      return null;
    }
    this.busy = true;
    this.host.classList.add('tasks-busy');
    let reply = null;
    let stale = false;
    try {
      await this.beforeEdit();
      reply = await work();
    } catch (err) {
      stale = isStale(err);
      if (stale) this.askReload(err, label);
      else this.notice.error(err, label);
    } finally {
      this.busy = false;
      this.host.classList.remove('tasks-busy');
    }
    // A stale list stays as it is until the user asks for it again; else it shows the edit.
    if (stale) this.render();
    else await this.reload();
    return reply;
  }

  askReload(err, label) {
    this.notice.ask(`${label}: ${errorText(err)}. The list was older than the note; nothing was changed.`, [
      { label: 'Reload the list', primary: true, run: () => this.reload({ force: true }) },
    ]);
  }

  async written(relPath) {
    try {
      await this.afterEdit(relPath);
    } catch (_) {
      // The note's own view reports its failures; the task edit itself stands.
    }
  }

  async setState(row, toState) {
    const text = row.display_content ?? row.content;
    const reply = await this.edit(`"${text}" could not be changed`, async () => {
      const out = await invoke('set_task_state', {
        vaultId: this.vaultId, relPath: row.rel_path, seq: row.seq, fromState: row.state, toState,
        expectedPageHash: row.page_hash, utcOffsetMinutes: utcOffsetMinutes(),
      });
      await this.written(row.rel_path);
      return out;
    });
    if (reply && reply.advanced_from) {
      // A repeating task checked off moves to its next date; the old line can be put back.
      this.notice.ask(`"${text}" is done and moved to its next date.`, [
        {
          label: 'Undo',
          run: () => this.edit(`"${text}" could not be put back`, async () => {
            await invoke('restore_task_advance', {
              vaultId: this.vaultId, relPath: row.rel_path, seq: row.seq, fromState: 'todo', toState: row.state,
              content: reply.advanced_from, expectedPageHash: reply.content_hash,
            });
            await this.written(row.rel_path);
          }),
        },
        { label: 'Dismiss', run: () => {} },
      ]);
    }
  }

  // Closes the open editor; the list may have changed while it was held still.
  closeEditor() {
    this.editing = null;
    this.render();
    this.reload();
  }

  async saveDates(row, wanted) {
    const args = dateChangeArgs(this.vaultId, row, wanted);
    this.editing = null;
    if (!changesDates(args)) {
      this.render();
      return;
    }
    await this.edit(`The dates of "${row.display_content}" could not be changed`, async () => {
      await invoke('set_task_dates', args);
      await this.written(row.rel_path);
    });
  }

  async saveRule(row, text) {
    const rule = text.trim();
    this.editing = null;
    if (rule === (row.rule ?? '')) {
      this.render();
      return;
    }
    const base = { vaultId: this.vaultId, relPath: row.rel_path, seq: row.seq, fromRule: row.rule ?? null, expectedPageHash: row.page_hash };
    await this.edit(`The rule of "${row.display_content}" could not be changed`, async () => {
      if (rule === '') await invoke('clear_task_rule', base);
      else await invoke('set_task_rule', { ...base, toRule: rule });
      await this.written(row.rel_path);
    });
  }

  async skip(row) {
    const text = row.display_content;
    const reply = await this.edit(`"${text}" could not be skipped`, async () => {
      const out = await invoke('skip_task_occurrence', {
        vaultId: this.vaultId, relPath: row.rel_path, seq: row.seq, fromState: row.state,
        expectedPageHash: row.page_hash, utcOffsetMinutes: utcOffsetMinutes(),
      });
      await this.written(row.rel_path);
      return out;
    });
    if (!reply) return;
    if (!reply.advanced_from) {
      this.notice.info(`"${text}" has no next date to skip to; it was left as it was.`);
      return;
    }
    this.notice.ask(`"${text}" moved to its next date.`, [
      {
        label: 'Undo',
        run: () => this.edit(`"${text}" could not be put back`, async () => {
          await invoke('restore_task_skip', {
            vaultId: this.vaultId, relPath: row.rel_path, seq: row.seq, fromState: row.state,
            content: reply.advanced_from, expectedPageHash: reply.content_hash,
          });
          await this.written(row.rel_path);
        }),
      },
      { label: 'Dismiss', run: () => {} },
    ]);
  }

  // Every overdue task with a due date gets today as its due date, in one bulk change that can be undone.
  async moveOverdueToToday(bucket) {
    const today = this.agenda.day.today;
    const rows = moveDueRows(bucket.rows.filter((row) => !row.folded_under), today);
    if (!rows.length) return;
    const outcome = await this.edit('The overdue tasks could not be moved', async () => {
      const out = await invoke('set_task_dates_bulk', { vaultId: this.vaultId, changes: rows });
      for (const path of new Set(out.prior.map((p) => p.rel_path))) await this.written(path);
      return out;
    });
    if (!outcome) return;
    this.reportBulk(outcome, `${outcome.changed} task${outcome.changed === 1 ? '' : 's'} now due today.`, () =>
      this.edit('The due dates could not be put back', async () => {
        const back = await invoke('set_task_dates_bulk', { vaultId: this.vaultId, changes: undoRows(rows, outcome.prior) });
        for (const path of new Set(back.prior.map((p) => p.rel_path))) await this.written(path);
        this.reportBulk(back, `${back.changed} due date${back.changed === 1 ? '' : 's'} put back.`, null);
      }));
  }

  // The picked tasks of the list moved to `toState` in one change; rows changed since the list was
  // read are left alone and reported.
  async setPickedStates(toState) {
    const rows = [...this.picked].map((key) => this.listRows.get(key)).filter(Boolean);
    const changes = stateChanges(rows, toState);
    if (!changes.length) return;
    const outcome = await this.edit('The picked tasks could not be changed', async () => {
      const out = await this.sendStates(changes);
      this.picked.clear();
      return out;
    });
    if (!outcome) return;
    this.reportBulk(outcome, `${outcome.changed} task${outcome.changed === 1 ? '' : 's'} set to ${STATE_TITLES[toState].toLowerCase()}.`, () =>
      this.edit('The tasks could not be put back', async () => {
        const listed = (await invoke('vault_tasks', { vaultId: this.vaultId })).groups.flatMap((g) => g.rows);
        const back = undoStateChanges(changes, outcome, listed);
        const undone = back.length ? await this.sendStates(back) : { changed: 0, stale: [], failed: [] };
        this.reportBulk(undone, `${undone.changed} task${undone.changed === 1 ? '' : 's'} put back.`, null);
      }));
  }

  async sendStates(changes) {
    const out = await invoke('set_task_states_bulk', { vaultId: this.vaultId, changes, utcOffsetMinutes: utcOffsetMinutes() });
    for (const path of new Set(changes.map((c) => c.rel_path))) await this.written(path);
    return out;
  }

  pickRow(event, key) {
    if (event.target.closest('button, input')) return;
    const next = pickAfterClick([...this.listRows.keys()], this.picked, this.pickAnchor, key,
      { ctrl: event.ctrlKey || event.metaKey, shift: event.shiftKey });
    if (!next) return;
    event.preventDefault();
    this.picked = next.picked;
    this.pickAnchor = next.anchor;
    this.render();
  }

  renderPicked() {
    const count = this.picked.size;
    return h('div', { class: 'tasks-actions task-bulk', id: 'task-bulk', role: 'toolbar', 'aria-label': 'Picked tasks' },
      h('span', { class: 'hint' }, `${count} task${count === 1 ? '' : 's'} picked: set to`),
      ['todo', 'now', 'done', 'cancelled'].map((state) => h('button', {
        id: `task-bulk-${state}`, dataset: { focusKey: `bulk:${state}` }, onclick: () => this.setPickedStates(state),
      }, STATE_TITLES[state])),
      h('button', { id: 'task-bulk-clear', onclick: () => { this.picked.clear(); this.render(); } }, 'Pick none'));
  }

  reportBulk(outcome, done, undo) {
    const problems = [];
    if (outcome.stale.length) problems.push(`${outcome.stale.length} changed since the list was read and were left alone`);
    if (outcome.failed.length) {
      problems.push(`${outcome.failed.length} could not be changed (${outcome.failed.map((f) => `${f.rel_path}: ${reasonText(f.reason_spec)}`).join('; ')})`);
    }
    const text = problems.length ? `${done} ${problems.join('; ')}.` : done;
    const choices = [];
    if (undo && outcome.changed) choices.push({ label: 'Undo', run: undo });
    if (outcome.stale.length) choices.push({ label: 'Reload the list', primary: true, run: () => this.reload({ force: true }) });
    choices.push({ label: 'Dismiss', run: () => {} });
    this.notice.ask(text, choices);
  }

  // ---- Drawing ----

  render() {
    const focusKey = document.activeElement && this.host.contains(document.activeElement)
      ? document.activeElement.dataset.focusKey : null;
    clear(this.host);
    this.host.append(this.renderHead());
    if (!this.vaultId) {
      this.host.append(h('p', { class: 'hint' }, 'Open a vault to see its tasks.'));
    } else if (this.loadError) {
      this.host.append(h('p', { class: 'hint', role: 'alert' }, `The tasks could not be read: ${errorText(this.loadError)}`));
    } else if (this.mode === 'agenda' && this.agenda) {
      this.host.append(this.renderAgenda(this.agenda));
    } else if (this.mode === 'list' && this.list) {
      this.host.append(this.renderList(this.list));
    } else {
      this.host.append(h('p', { class: 'hint' }, 'Reading the tasks…'));
    }
    if (focusKey) {
      const again = this.host.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`);
      if (again) again.focus();
    }
  }

  renderHead() {
    const tab = (mode, id, label) => h('button', {
      id, class: `tasks-tab${this.mode === mode ? ' active' : ''}`, role: 'tab', 'aria-selected': this.mode === mode ? 'true' : 'false',
      dataset: { focusKey: id }, onclick: () => this.setMode(mode),
    }, label);
    return h('header', { class: 'settings-head tasks-head' },
      h('h2', {}, 'Tasks'),
      h('div', { class: 'tasks-tabs', role: 'tablist' },
        tab('agenda', 'tasks-tab-agenda', 'Agenda'), tab('list', 'tasks-tab-list', 'All tasks')),
      h('div', { class: 'tasks-actions' },
        h('button', { id: 'tasks-reload', onclick: () => { this.editing = null; this.reload({ force: true }); } }, 'Reload'),
        h('button', { id: 'tasks-close', onclick: () => this.hide() }, 'Close')));
  }

  renderAgenda(agenda) {
    const body = h('div', { class: 'tasks-body', id: 'agenda' });
    const shown = agenda.buckets.filter((b) => b.total > 0 || shownRowCount(b) > 0);
    body.append(h('p', { class: 'hint tasks-day' }, `Today is ${calendarDayText(agenda.day.today)}.`));
    if (!shown.length) {
      body.append(h('p', { class: 'hint' }, 'No tasks in this vault. A list item that starts with "[ ]" is a task.'));
      return body;
    }
    for (const bucket of shown) body.append(this.renderBucket(bucket));
    return body;
  }

  renderBucket(bucket) {
    const closed = CLOSED_BUCKETS.has(bucket.kind) && !this.openBuckets.has(bucket.kind);
    const toggle = h('button', {
      class: 'icon task-bucket-toggle', 'aria-expanded': closed ? 'false' : 'true',
      'aria-label': `${closed ? 'Show' : 'Hide'} ${BUCKET_TITLES[bucket.kind]}`,
      onclick: () => {
        if (closed) this.openBuckets.add(bucket.kind);
        else if (CLOSED_BUCKETS.has(bucket.kind)) this.openBuckets.delete(bucket.kind);
        this.render();
      },
    }, closed ? '▸' : '▾');
    const head = h('h3', { class: 'task-bucket-title' },
      CLOSED_BUCKETS.has(bucket.kind) ? toggle : null,
      BUCKET_TITLES[bucket.kind] || bucket.kind, h('span', { class: 'task-count' }, String(bucket.total)));
    const section = h('section', { class: 'task-bucket', dataset: { bucket: bucket.kind }, 'aria-label': BUCKET_TITLES[bucket.kind] }, head);
    if (bucket.kind === 'overdue' && bucket.rows.some((r) => r.due && !r.folded_under)) {
      head.append(h('button', { class: 'task-move-overdue', onclick: () => this.moveOverdueToToday(bucket) }, 'Move all to today'));
    }
    if (closed) return section;
    if (bucket.conflict_count) {
      section.append(h('p', { class: 'hint task-conflicts' },
        `${bucket.conflict_count} task${bucket.conflict_count === 1 ? '' : 's'} here carr${bucket.conflict_count === 1 ? 'ies' : 'y'} dates that disagree.`));
    }
    for (const part of bucketSections(bucket)) {
      if (part.heading) section.append(h('h4', { class: 'task-day', dataset: { date: part.date } }, part.heading, h('span', { class: 'task-date' }, calendarDayText(part.date))));
      section.append(h('ul', { class: 'task-rows' }, part.rows.flatMap((row) => this.renderAgendaRow(row))));
    }
    if (bucket.truncated) section.append(h('p', { class: 'hint' }, `Only the first ${shownRowCount(bucket)} are shown.`));
    return section;
  }

  contextLine(row) {
    const chain = row.context ? (row.context.chain.length ? row.context.chain : [row.context.text]) : [];
    return h('li', { class: 'task-context' },
      h('button', { class: 'task-note', title: row.rel_path, onclick: () => this.onOpen(row.rel_path) }, row.title || row.rel_path),
      chain.length ? h('span', { class: 'task-chain' }, chain.join(' › ')) : null);
  }

  checkbox(row, toState, text) {
    const key = `check:${taskKey(row)}`;
    const settled = row.state === 'done' || row.state === 'cancelled';
    return h('input', {
      type: 'checkbox', class: 'task-check', checked: settled, dataset: { focusKey: key, state: row.state },
      'aria-label': settled ? `Mark "${text}" as not done` : `Mark "${text}" done`,
      onchange: (e) => {
        e.target.disabled = true;
        this.setState(row, toState);
      },
    });
  }

  renderAgendaRow(row) {
    const out = [];
    if (row.starts_section && !row.folded_under) out.push(this.contextLine(row));
    const key = taskKey(row);
    const text = row.display_content;
    const editing = this.editing && this.editing.key === key ? this.editing.kind : null;
    const badges = row.badges_spec.map((b) => {
      const view = badgeView(b);
      return h('span', { class: `task-badge tone-${view.tone}`, dataset: { kind: b.kind } }, view.text);
    });
    if (row.child_total) badges.push(h('span', { class: 'task-badge tone-plain', title: 'Subtasks finished' }, `${row.child_settled}/${row.child_total}`));
    const tools = h('span', { class: 'task-tools' },
      h('button', {
        class: 'icon task-cycle', title: `Set to: ${STATE_TITLES[row.next_state]}`, dataset: { focusKey: `cycle:${key}` },
        'aria-label': `Set "${text}" to ${STATE_TITLES[row.next_state].toLowerCase()}`, onclick: () => this.setState(row, row.next_state),
      }, `[${STATE_MARKS[row.next_state]}]`),
      h('button', { class: 'icon task-edit-dates', 'aria-label': `Change the dates of "${text}"`, dataset: { focusKey: `dates:${key}` },
        onclick: () => { this.editing = { key, kind: 'dates' }; this.render(); } }, 'Dates'),
      h('button', { class: 'icon task-edit-rule', 'aria-label': `Change how "${text}" repeats`, dataset: { focusKey: `rule:${key}` },
        onclick: () => { this.editing = { key, kind: 'rule' }; this.render(); } }, 'Repeat'),
      row.skippable ? h('button', { class: 'icon task-skip', 'aria-label': `Skip "${text}" to its next date`, onclick: () => this.skip(row) }, 'Skip') : null,
      h('button', { class: 'icon task-open', 'aria-label': `Open ${row.rel_path}`, onclick: () => this.onOpen(row.rel_path) }, 'Open'));
    const li = h('li', {
      class: `task-row${row.folded_under !== null && row.folded_under !== undefined ? ' folded' : ''}`,
      dataset: { path: row.rel_path, seq: String(row.seq), state: row.state },
    },
    h('div', { class: 'task-line' }, this.checkbox(row, row.toggled_state, text),
      h('span', { class: 'task-text' }, text), h('span', { class: 'task-badges' }, badges), tools));
    if (editing === 'dates') li.append(this.renderDateEditor(row));
    if (editing === 'rule') li.append(this.renderRuleEditor(row));
    out.push(li);
    return out;
  }

  renderDateEditor(row) {
    const inputs = {};
    const fields = row.editable_dates.map((kind) => {
      inputs[kind] = h('input', {
        type: 'text', class: `task-date-input task-date-${kind}`, value: row[kind] ?? '', placeholder: 'YYYY-MM-DD',
        'aria-label': `${DATE_TITLES[kind]} (YYYY-MM-DD, empty for none)`, inputmode: 'numeric', autocomplete: 'off',
      });
      return h('label', { class: 'task-field' }, h('span', {}, DATE_TITLES[kind]), inputs[kind]);
    });
    const save = () => {
      const wanted = {};
      for (const [kind, input] of Object.entries(inputs)) wanted[kind] = input.value;
      this.saveDates(row, wanted);
    };
    const form = h('form', {
      class: 'task-editor task-dates-editor',
      onsubmit: (e) => { e.preventDefault(); save(); },
      onkeydown: (e) => { if (e.key === 'Escape') { e.preventDefault(); this.closeEditor(); } },
    }, fields,
    h('div', { class: 'task-editor-actions' },
      h('button', { type: 'submit', class: 'primary task-dates-save' }, 'Save dates'),
      h('button', { type: 'button', onclick: () => { this.closeEditor(); } }, 'Cancel')));
    queueMicrotask(() => { const first = form.querySelector('input'); if (first) first.focus(); });
    return form;
  }

  renderRuleEditor(row) {
    const preview = h('p', { class: 'hint task-rule-preview', role: 'status' }, row.rule ? '' : 'Type a rule, for example "every week" or "every 2 days when done".');
    const input = h('input', {
      type: 'text', class: 'task-rule-input', value: row.rule ?? '', placeholder: 'every week',
      'aria-label': 'Repeat rule (empty for none)', autocomplete: 'off',
    });
    let timer = null;
    let asked = 0;
    const ask = () => {
      clearTimeout(timer);
      timer = setTimeout(async () => {
        const rule = input.value.trim();
        const serial = ++asked;
        if (rule === '') {
          preview.textContent = row.rule ? 'The task will not repeat.' : '';
          return;
        }
        try {
          const answer = await invoke('task_rule_preview', { rule, scheduled: row.scheduled, due: row.due, utcOffsetMinutes: utcOffsetMinutes() });
          if (serial === asked) preview.textContent = ruleSummary(answer);
        } catch (err) {
          if (serial === asked) preview.textContent = errorText(err);
        }
      }, PREVIEW_PAUSE_MS);
    };
    input.addEventListener('input', ask);
    if (row.rule) ask();
    const form = h('form', {
      class: 'task-editor task-rule-editor',
      onsubmit: (e) => { e.preventDefault(); this.saveRule(row, input.value); },
      onkeydown: (e) => { if (e.key === 'Escape') { e.preventDefault(); this.closeEditor(); } },
    }, h('label', { class: 'task-field' }, h('span', {}, 'Repeats'), input), preview,
    h('div', { class: 'task-editor-actions' },
      h('button', { type: 'submit', class: 'primary task-rule-save' }, 'Save rule'),
      row.rule ? h('button', { type: 'button', class: 'task-rule-clear', onclick: () => this.saveRule(row, '') }, 'Stop repeating') : null,
      h('button', { type: 'button', onclick: () => { this.closeEditor(); } }, 'Cancel')));
    queueMicrotask(() => input.focus());
    return form;
  }

  renderList(list) {
    const body = h('div', { class: 'tasks-body', id: 'task-list' });
    const groups = list.groups.filter((g) => g.total > 0);
    this.listRows = new Map(groups.flatMap((g) => g.rows.map((row) => [taskKey(row), row])));
    // A row gone from the list (changed or removed) is no longer picked.
    this.picked = new Set([...this.picked].filter((key) => this.listRows.has(key)));
    if (!groups.length) {
      body.append(h('p', { class: 'hint' }, 'No tasks in this vault. A list item that starts with "[ ]" is a task.'));
      return body;
    }
    if (this.picked.size) body.append(this.renderPicked());
    else body.append(h('p', { class: 'hint' }, 'Ctrl+click or Shift+click tasks to change several at once.'));
    for (const group of groups) {
      const section = h('section', { class: 'task-bucket', dataset: { group: group.state }, 'aria-label': STATE_TITLES[group.state] },
        h('h3', { class: 'task-bucket-title' }, STATE_TITLES[group.state], h('span', { class: 'task-count' }, String(group.total))));
      const rows = [];
      for (const row of group.rows) {
        if (row.starts_section) rows.push(this.contextLine(row));
        const open = row.state === 'todo' || row.state === 'now';
        const key = taskKey(row);
        const picked = this.picked.has(key);
        rows.push(h('li', {
          class: `task-row${picked ? ' picked' : ''}`, 'aria-selected': picked ? 'true' : 'false',
          // The picked look until the shared style sheets carry one for task rows.
          style: picked ? 'background: var(--accent-soft)' : null,
          dataset: { path: row.rel_path, seq: String(row.seq), state: row.state },
          onclick: (e) => this.pickRow(e, key),
        },
          h('div', { class: 'task-line' }, this.checkbox(row, open ? 'done' : 'todo', row.content),
            h('span', { class: 'task-text' }, row.content),
            h('span', { class: 'task-tools' },
              h('button', { class: 'icon task-open', 'aria-label': `Open ${row.rel_path}`, onclick: () => this.onOpen(row.rel_path) }, 'Open')))));
      }
      section.append(h('ul', { class: 'task-rows' }, rows));
      if (group.truncated) section.append(h('p', { class: 'hint' }, `Only the first ${group.rows.length} of ${group.total} are shown.`));
      body.append(section);
    }
    return body;
  }
}
