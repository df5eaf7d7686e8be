// Task states changed from the editor go through the core's task edit, as from the Tasks view, so
// a repeating task moves to its next date and completion dates are written the same way. The
// core's new text then enters the editor as one change, which the editor's undo takes back.
import { invoke } from '../../bridge.js';
import { utcOffsetMinutes } from '../../tasks/agenda_text.js';
import { taskBox, taskStateOfChar } from '../outline/outline.js';
import { taskSeq } from './task_seq.js';

// Sets the task on line `lineNumber` (1-based) to the state `pick(fromState)` gives.
export async function setTaskStateAt(editor, lineNumber, pick) {
  if (!editor.relPath) return null;
  await editor.flush();
  const { doc } = editor.view.state;
  if (lineNumber > doc.lines) return null;
  const lineText = doc.line(lineNumber).text;
  const box = taskBox(lineText);
  if (!box) return null;
  const fromState = taskStateOfChar(box.char);
  if (!fromState) return null;
  const { vaultId, relPath } = editor;
  const blocks = await invoke('list_page_blocks', { vaultId, relPath });
  const seq = taskSeq(doc.toJSON(), lineNumber - 1, blocks);
  if (seq === null) throw new Error('this line is not a task the note holds on disk');
  const reply = await invoke('set_task_state', {
    vaultId, relPath, seq, fromState, toState: pick(fromState),
    expectedPageHash: editor.baseHash, utcOffsetMinutes: utcOffsetMinutes(),
  });
  if (editor.relPath === relPath) editor.takeWritten(reply.content, reply.content_hash);
  return reply;
}
