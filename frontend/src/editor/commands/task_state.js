// Task states changed from the editor go through the core's task edits, as from the Tasks view, so
// a repeating task moves to its next date and completion dates are written the same way. The
// core's new text then enters the editor as one change, which the editor's undo takes back.
import { invoke } from '../../bridge.js';
import { utcOffsetMinutes } from '../../tasks/agenda_text.js';
import { taskBox, taskStateOfChar } from '../outline/outline.js';
import { taskSeq } from './task_seq.js';

// Runs `edit(args)` (a task command of the core) on the task of line `lineNumber` (1-based), with
// args {vaultId, relPath, seq, fromState, expectedPageHash, utcOffsetMinutes}, and takes the text it
// wrote (a reply without content wrote nothing). Answers the reply, or null when the line holds no task.
// Edits run one after another: a second key press waits for the text the first one wrote, so it
// is checked against the note as it now is.
const queues = new WeakMap();
export function editTaskAt(editor, lineNumber, edit) {
  const before = queues.get(editor) || Promise.resolve();
  const run = before.catch(() => {}).then(() => editTaskNow(editor, lineNumber, edit));
  queues.set(editor, run);
  return run;
}

async function editTaskNow(editor, lineNumber, edit) {
  if (!editor.relPath) return null;
  await editor.flush();
  const { doc } = editor.view.state;
  if (lineNumber > doc.lines) return null;
  const box = taskBox(doc.line(lineNumber).text);
  const fromState = box && taskStateOfChar(box.char);
  if (!fromState) return null;
  const { vaultId, relPath } = editor;
  const blocks = await invoke('list_page_blocks', { vaultId, relPath });
  const seq = taskSeq(doc.toJSON(), lineNumber - 1, blocks);
  if (seq === null) throw new Error('this line is not a task the note holds on disk');
  const reply = await edit({
    vaultId, relPath, seq, fromState, expectedPageHash: editor.baseHash, utcOffsetMinutes: utcOffsetMinutes(),
  });
  if (editor.relPath === relPath && typeof reply?.content === 'string') editor.takeWritten(reply.content, reply.content_hash);
  return reply;
}

// Sets the task on the line to the state `pick(fromState)` gives.
export function setTaskStateAt(editor, lineNumber, pick) {
  return editTaskAt(editor, lineNumber, (args) => invoke('set_task_state', { ...args, toState: pick(args.fromState) }));
}

// Moves a repeating task on to its next occurrence without checking it off.
export function skipTaskAt(editor, lineNumber) {
  return editTaskAt(editor, lineNumber, (args) => invoke('skip_task_occurrence', args));
}
