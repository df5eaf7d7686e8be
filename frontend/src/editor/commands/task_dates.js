// A task's start and due dates and its repeat rule set from the editor, through the same task edits
// as the Tasks view. The edits are checked against the dates the task carries, which the editor
// reads from the core's agenda (every task of the vault is listed in one of its buckets) rather than
// from its own reading of the line.
import { invoke } from '../../bridge.js';
import { changesDates, dateChangeArgs, utcOffsetMinutes } from '../../tasks/agenda_text.js';
import { editTaskAt } from './task_state.js';

// The agenda's row of task `seq` of note `relPath`, or null when the agenda lists it nowhere.
export function agendaRow(agenda, relPath, seq) {
  for (const bucket of agenda?.buckets || []) {
    const rows = [...(bucket.rows || []), ...(bucket.days || []).flatMap((day) => day.rows || [])];
    const row = rows.find((r) => r.rel_path === relPath && r.seq === seq);
    if (row) return row;
  }
  return null;
}

// What a task edit of kind 'scheduled', 'due' or 'rule' sends for the text typed, given the task's
// agenda row and the edit's address {vaultId, relPath, seq, expectedPageHash}: {command, args}, or
// null when it would change nothing. An empty text clears the date or rule.
export function taskFieldEdit(kind, text, row, address) {
  const value = String(text ?? '').trim();
  const { vaultId, relPath, seq, expectedPageHash } = address;
  if (kind === 'rule') {
    const fromRule = row.rule ?? null;
    if (value === (fromRule ?? '')) return null;
    const base = { vaultId, relPath, seq, fromRule, expectedPageHash };
    return value === ''
      ? { command: 'clear_task_rule', args: base }
      : { command: 'set_task_rule', args: { ...base, toRule: value } };
  }
  const args = dateChangeArgs(vaultId, { ...row, rel_path: relPath, seq, page_hash: expectedPageHash }, { [kind]: value });
  return changesDates(args) ? { command: 'set_task_dates', args } : null;
}

// Whether the task's state lets it carry a date of `kind` (a done task takes no new start date).
export function mayCarry(row, kind) {
  return kind === 'rule' || !row.editable_dates || row.editable_dates.includes(kind);
}

// The index behind the agenda follows a save a moment later; the row is read again until it
// describes the text the editor saved, for a short while.
const FRESH_TRIES = 8;
const FRESH_WAIT_MS = 150;

async function readRow(editor, seq, wait) {
  const { vaultId, relPath } = editor;
  let row = null;
  for (let i = 0; i < FRESH_TRIES; i++) {
    const agenda = await invoke('vault_agenda', { vaultId, utcOffsetMinutes: utcOffsetMinutes() });
    row = agendaRow(agenda, relPath, seq);
    if (row && row.page_hash === editor.baseHash) return row;
    await wait(FRESH_WAIT_MS);
  }
  return row;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The agenda row of the task on line `lineNumber` (1-based) as the note now stands, or null when
// the line holds no task. Rejects when the core lists no such task.
export async function taskRowAt(editor, lineNumber, { wait = sleep } = {}) {
  let row = null;
  const reply = await editTaskAt(editor, lineNumber, async (address) => {
    row = await readRow(editor, address.seq, wait);
    return { unchanged: true };
  });
  if (reply === null) return null;
  if (!row) throw new Error('the vault\'s task list does not hold this task yet');
  return row;
}

// Sets the task's `kind` ('scheduled', 'due' or 'rule') to `text` on line `lineNumber`, when the line
// still reads `lineText` (the note may have been typed in while the date was asked for). Answers
// the core's reply, {unchanged: true} when nothing was to change, or null when the line holds no task.
export function setTaskFieldAt(editor, lineNumber, lineText, kind, text, { wait = sleep } = {}) {
  return editTaskAt(editor, lineNumber, async (address) => {
    const { doc } = editor.view.state;
    if (lineNumber > doc.lines || doc.line(lineNumber).text !== lineText) {
      throw new Error('the task\'s line changed meanwhile; nothing was written');
    }
    const row = await readRow(editor, address.seq, wait);
    if (!row) throw new Error('the vault\'s task list does not hold this task yet');
    if (!mayCarry(row, kind)) throw new Error(`a ${row.state} task takes no ${kind === 'due' ? 'due' : 'start'} date`);
    const edit = taskFieldEdit(kind, text, row, address);
    if (!edit) return { unchanged: true };
    return invoke(edit.command, edit.args);
  });
}
