// Which of the core's blocks a task line of the editor is: the core edits tasks by block index, the
// editor knows lines. The n-th task line is the core's n-th task block when their texts agree;
// otherwise the task block whose text is the line's, counted among the lines of the same text.
import { taskBox } from '../outline/outline.js';

const bodyOf = (line) => {
  const box = taskBox(line);
  return box ? line.slice(box.at + 2).trim() : null;
};
const sameText = (a, b) => a.trim() === b.trim() || a.trim().startsWith(b) || b.startsWith(a.trim());

// lines: the note's lines; index: the task's line; blocks: the core's list_page_blocks answer.
// Returns the block's seq, or null when the core sees no such task.
export function taskSeq(lines, index, blocks) {
  const body = bodyOf(lines[index]);
  if (body === null) return null;
  const tasks = blocks.filter((b) => b.block_type === 'task');
  let ordinal = 0;
  let sameBefore = 0;
  let fence = false;
  for (let i = 0; i < index; i++) {
    if (/^\s*(```|~~~)/.test(lines[i])) fence = !fence;
    if (fence) continue;
    const other = bodyOf(lines[i]);
    if (other === null) continue;
    ordinal++;
    if (other === body) sameBefore++;
  }
  const byOrder = tasks[ordinal];
  if (byOrder && sameText(firstLine(byOrder.content), body)) return byOrder.seq;
  const same = tasks.filter((b) => sameText(firstLine(b.content), body));
  return same[sameBefore]?.seq ?? same[0]?.seq ?? null;
}

const firstLine = (text) => String(text ?? '').split('\n')[0];
