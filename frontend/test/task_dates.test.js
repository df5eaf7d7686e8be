import assert from 'node:assert/strict';
import { test } from 'node:test';

// The bridge posts to the core with fetch; here a fake core answers the note's blocks, the agenda
// and the task edits, and keeps the edits it was sent.
const sent = [];
let agenda = null;
let agendaReads = 0;
globalThis.window = {};
globalThis.fetch = async (url, { body }) => {
  const name = decodeURIComponent(url.split('/').pop());
  const args = JSON.parse(body);
  let value = null;
  if (name === 'list_page_blocks') {
    value = [
      { seq: 0, block_type: 'paragraph', content: 'Plan', anchor: null },
      { seq: 3, block_type: 'task', content: 'Water the beans [due:: 2027-01-05]', anchor: null },
    ];
  } else if (name === 'vault_agenda') {
    agendaReads++;
    value = typeof agenda === 'function' ? agenda() : agenda;
  } else {
    sent.push({ name, args });
    value = { content: 'Plan\n- [ ] Water the beans [due:: 2027-02-01]', content_hash: 'h2', advanced_from: null };
  }
  return { ok: true, headers: { get: () => 'application/json' }, text: async () => JSON.stringify(value) };
};
const { agendaRow, mayCarry, setTaskFieldAt, taskFieldEdit, taskRowAt } = await import('../src/editor/commands/task_dates.js');

const row = (over = {}) => ({
  rel_path: 'Plan.md', seq: 3, state: 'todo', page_hash: 'h1', scheduled: null, due: '2027-01-05', done: null,
  cancelled: null, rule: null, editable_dates: ['scheduled', 'due'], display_content: 'Water the beans', ...over,
});
const agendaOf = (rows, dayRows = []) => ({
  day: { today: '2027-01-01' },
  buckets: [
    { kind: 'today', rows: [], days: [] },
    { kind: 'upcoming', rows: [], days: [{ date: '2027-01-05', rows: dayRows }] },
    { kind: 'undated', rows, days: [] },
  ],
});

// A stand-in for the editor: the note's lines, the hash it last saved, and the text a task edit wrote.
function fakeEditor(lines, baseHash = 'h1') {
  const doc = { lines: lines.length, line: (n) => ({ text: lines[n - 1] }), toJSON: () => lines };
  return {
    vaultId: 'v', relPath: 'Plan.md', baseHash, flushed: 0, written: null,
    view: { state: { doc } },
    flush() { this.flushed++; return Promise.resolve(); },
    takeWritten(text, hash) { this.written = { text, hash }; },
  };
}
const noWait = () => Promise.resolve();
const note = ['Plan', '- [ ] Water the beans [due:: 2027-01-05]'];

test('a task is found in any bucket of the agenda, in its rows or under its days', () => {
  const inDay = agendaOf([row({ seq: 1 })], [row()]);
  assert.equal(agendaRow(inDay, 'Plan.md', 3).due, '2027-01-05');
  assert.equal(agendaRow(inDay, 'Plan.md', 1).seq, 1);
  for (const [rel, seq] of [['Plan.md', 9], ['Other.md', 3]]) assert.equal(agendaRow(inDay, rel, seq), null, `${rel} ${seq}`);
  assert.equal(agendaRow(null, 'Plan.md', 3), null);
});

test('a typed date or rule becomes the task edit that moves the task from what it carries', () => {
  const address = { vaultId: 'v', relPath: 'Plan.md', seq: 3, expectedPageHash: 'h9' };
  const cases = [
    // [kind, typed, row, command or null, what the edit carries]
    ['due', '2027-02-01', row(), 'set_task_dates', { fromDue: '2027-01-05', toDue: '2027-02-01', toScheduled: null }],
    ['due', ' ', row(), 'set_task_dates', { fromDue: '2027-01-05', toDue: null }],
    ['due', '2027-01-05', row(), null, null],
    ['scheduled', '2027-01-03', row(), 'set_task_dates', { fromScheduled: null, toScheduled: '2027-01-03', toDue: '2027-01-05' }],
    ['rule', 'every week', row(), 'set_task_rule', { fromRule: null, toRule: 'every week' }],
    ['rule', '', row({ rule: 'every day' }), 'clear_task_rule', { fromRule: 'every day' }],
    ['rule', 'every day', row({ rule: 'every day' }), null, null],
  ];
  for (const [kind, typed, r, command, carries] of cases) {
    const edit = taskFieldEdit(kind, typed, r, address);
    const label = `${kind} "${typed}"`;
    if (command === null) {
      assert.equal(edit, null, label);
      continue;
    }
    assert.equal(edit.command, command, label);
    // The hash checked is the editor's, not the agenda's, which may lag the save.
    assert.equal(edit.args.expectedPageHash, 'h9', label);
    assert.equal(edit.args.seq, 3, label);
    for (const [key, value] of Object.entries(carries)) assert.equal(edit.args[key], value, `${label}: ${key}`);
  }
  assert.equal(mayCarry(row({ state: 'done', editable_dates: ['done'] }), 'due'), false);
  assert.equal(mayCarry(row({ state: 'done', editable_dates: ['done'] }), 'rule'), true);
  assert.equal(mayCarry(row(), 'scheduled'), true);
});

test('the task at the line is read from the agenda once it describes the saved note, and edited there', async () => {
  // The agenda answers the note as it was before the save twice, then as saved.
  let reads = 0;
  agenda = () => (++reads < 3 ? agendaOf([row({ page_hash: 'h0' })]) : agendaOf([row()]));
  agendaReads = 0;
  const editor = fakeEditor(note);
  const found = await taskRowAt(editor, 2, { wait: noWait });
  assert.equal(found.page_hash, 'h1');
  assert.equal(agendaReads, 3);
  assert.equal(editor.flushed, 1);
  assert.equal(editor.written, null, 'reading wrote nothing into the editor');

  sent.length = 0;
  agenda = agendaOf([row()]);
  await setTaskFieldAt(editor, 2, note[1], 'due', '2027-02-01', { wait: noWait });
  assert.equal(sent.length, 1);
  assert.equal(sent[0].name, 'set_task_dates');
  assert.equal(sent[0].args.fromDue, '2027-01-05');
  assert.equal(sent[0].args.toDue, '2027-02-01');
  assert.deepEqual(editor.written, { text: 'Plan\n- [ ] Water the beans [due:: 2027-02-01]', hash: 'h2' });

  // Nothing to change: no edit is sent and the editor's text stays.
  sent.length = 0;
  editor.written = null;
  await setTaskFieldAt(editor, 2, note[1], 'due', '2027-01-05', { wait: noWait });
  assert.equal(sent.length, 0);
  assert.equal(editor.written, null);
});

test('no edit is sent for a line that is no task, changed meanwhile, or a task the agenda lacks', async () => {
  sent.length = 0;
  agenda = agendaOf([row()]);
  assert.equal(await taskRowAt(fakeEditor(note), 1, { wait: noWait }), null);
  await assert.rejects(setTaskFieldAt(fakeEditor(note), 2, '- [ ] Water the peas', 'due', '2027-02-01', { wait: noWait }),
    /changed meanwhile/);
  agenda = agendaOf([]);
  await assert.rejects(taskRowAt(fakeEditor(note), 2, { wait: noWait }), /does not hold this task/);
  agenda = agendaOf([row({ state: 'done', editable_dates: ['done'] })]);
  await assert.rejects(setTaskFieldAt(fakeEditor(note), 2, note[1], 'due', '2027-02-01', { wait: noWait }), /takes no due date/);
  assert.equal(sent.length, 0);
});
