// The key map's editor commands as the window runs them on the open note: formatting, turning
// lines into other blocks, inserting, task states, moving and folding blocks, history, search and
// the slash menu. Each takes the NoteEditor; line edits come from the plain functions beside this.
import { redo, undo } from '@codemirror/commands';
import { openSearchPanel } from '@codemirror/search';
import { startCompletion } from '@codemirror/autocomplete';

import { invoke } from '../../bridge.js';
import { localDate } from '../../journal/today.js';
import {
  extendBlockSelection, foldAt, foldEverything, moveBlockCommand, shiftBlockCommand,
} from '../outline/outline_view.js';
import { nextTaskState, taskBox } from '../outline/outline.js';
import { newTable } from '../tables/table.js';
import { newItem, turnLines, TURN_COMMANDS, withTaskBox } from './line_edits.js';
import { setTaskStateAt, skipTaskAt } from './task_state.js';
import { mayCarry, setTaskFieldAt, taskRowAt } from './task_dates.js';

const FIELD_NAMES = { scheduled: 'start date', due: 'due date', rule: 'repeat rule' };

// Replaces the selected lines with what `edit(lines)` makes of them; the caret ends on the last.
export function editLines(view, edit) {
  const { state } = view;
  const { from, to } = state.selection.main;
  const first = state.doc.lineAt(from);
  const last = state.doc.lineAt(to);
  const lines = state.sliceDoc(first.from, last.to).split('\n');
  const out = edit(lines);
  if (!out) return false;
  const insert = out.join('\n');
  view.dispatch({ changes: { from: first.from, to: last.to, insert }, selection: { anchor: first.from + insert.length }, userEvent: 'input' });
  view.focus();
  return true;
}

// Inserts text at the caret, on a line of its own when `block` is set.
export function insertText(view, text, { block = false, caret = text.length } = {}) {
  const { state } = view;
  const { from, to } = state.selection.main;
  let insert = text;
  let offset = caret;
  if (block) {
    const line = state.doc.lineAt(from);
    const before = line.text.trim() === '' ? '' : '\n';
    insert = before + text + '\n';
    offset = before.length + caret;
    const at = line.text.trim() === '' ? line.from : line.to;
    view.dispatch({ changes: { from: at, to: line.text.trim() === '' ? line.to : at, insert }, selection: { anchor: at + offset }, userEvent: 'input' });
  } else {
    view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + offset }, userEvent: 'input' });
  }
  view.focus();
  return true;
}

const dayOffset = (days) => {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return localDate(d);
};

// id → run(editor, hooks). hooks: {notice, slash(), pickDate(insert), askTaskField({kind, value, task},
// save(text))}. A command runs only with a note open.
export function editorCommands(hooks = {}) {
  const onView = (work) => (editor) => (editor.relPath ? work(editor.view, editor) : false);
  const taskTo = (state) => async (editor) => {
    const line = editor.view.state.doc.lineAt(editor.view.state.selection.main.head);
    if (!taskBox(line.text)) {
      const char = { todo: ' ', now: '/', done: 'x', cancelled: '-' }[state === 'cycle' ? 'todo' : state];
      return editLines(editor.view, (lines) => lines.map((l) => withTaskBox(l, char)));
    }
    try {
      await setTaskStateAt(editor, line.number, (from) => (state === 'cycle' ? nextTaskState(from) : state));
    } catch (err) {
      hooks.notice?.error(err, 'The task could not be changed');
    }
    return true;
  };
  // The start or due date or the repeat rule of the task at the caret: asked for with the task's
  // present value shown, then written by the core's task edit.
  const taskField = (kind) => async (editor) => {
    if (!editor.relPath) return false;
    const line = editor.view.state.doc.lineAt(editor.view.state.selection.main.head);
    if (!taskBox(line.text)) {
      hooks.notice?.info(`Put the caret on the line of a task to set its ${FIELD_NAMES[kind]}.`);
      return true;
    }
    const failed = `The task's ${FIELD_NAMES[kind]} could not be changed`;
    try {
      const row = await taskRowAt(editor, line.number);
      if (!row) return true;
      if (!mayCarry(row, kind)) {
        hooks.notice?.info(`This task is ${row.state}: it takes no ${FIELD_NAMES[kind]}.`);
        return true;
      }
      hooks.askTaskField?.({ kind, value: row[kind] ?? '', task: row.display_content ?? '' }, async (text) => {
        try {
          await setTaskFieldAt(editor, line.number, line.text, kind, text);
        } catch (err) {
          hooks.notice?.error(err, failed);
        }
        editor.focus();
      });
    } catch (err) {
      hooks.notice?.error(err, failed);
    }
    return true;
  };
  const commands = {
    'inline.bold': (editor) => editor.toggleMark('**'),
    'inline.italic': (editor) => editor.toggleMark('*'),
    'inline.code': (editor) => editor.toggleMark('`'),
    'inline.link': onView((view) => {
      const { from, to } = view.state.selection.main;
      const text = view.state.sliceDoc(from, to);
      view.dispatch({ changes: { from, to, insert: `[${text}]()` }, selection: { anchor: from + text.length + 3 } });
      view.focus();
    }),
    'insert.divider': onView((view) => insertText(view, '---', { block: true, caret: 4 })),
    'insert.table': onView((view) => insertText(view, newTable(2), { block: true, caret: 2 })),
    'tag.insert': onView((view) => { insertText(view, '#'); startCompletion(view); }),
    'day.today': onView((view) => insertText(view, `[[${dayOffset(0)}]]`)),
    'day.tomorrow': onView((view) => insertText(view, `[[${dayOffset(1)}]]`)),
    'day.yesterday': onView((view) => insertText(view, `[[${dayOffset(-1)}]]`)),
    'day.pick': onView((view) => hooks.pickDate?.((date) => insertText(view, `[[${date}]]`))),
    'task.cycle': taskTo('cycle'),
    'task.todo': taskTo('todo'),
    'task.now': taskTo('now'),
    'task.done': taskTo('done'),
    'task.cancelled': taskTo('cancelled'),
    'task.scheduled': taskField('scheduled'),
    'task.due': taskField('due'),
    'task.rule': taskField('rule'),
    'task.skip': async (editor) => {
      if (!editor.relPath) return false;
      const line = editor.view.state.doc.lineAt(editor.view.state.selection.main.head);
      try {
        const reply = await skipTaskAt(editor, line.number);
        if (reply === null) hooks.notice?.info('Put the caret on the line of a task to skip it.');
        else if (!reply.advanced_from) hooks.notice?.info('This task has no next date to skip to; it was left as it was.');
      } catch (err) {
        hooks.notice?.error(err, 'The task could not be skipped');
      }
      return true;
    },
    'block.moveUp': onView((view) => moveBlockCommand(-1)(view)),
    'block.moveDown': onView((view) => moveBlockCommand(1)(view)),
    'block.indent': onView((view) => shiftBlockCommand(1)(view)),
    'block.outdent': onView((view) => shiftBlockCommand(-1)(view)),
    'block.fold': onView((view) => foldAt(view, true)),
    'block.unfold': onView((view) => foldAt(view, false)),
    'block.foldAll': onView((view) => foldEverything(view, true)),
    'block.unfoldAll': onView((view) => foldEverything(view, false)),
    'history.undo': onView((view) => undo(view)),
    'history.redo': onView((view) => redo(view)),
    'editor.find': onView((view) => openSearchPanel(view)),
    'editor.replace': onView((view) => {
      openSearchPanel(view);
      setTimeout(() => view.dom.querySelector('.cm-search input[name=replace]')?.focus(), 0);
    }),
    'bar.newListItem': onView((view) => newLine(view, false)),
    'bar.newTaskItem': onView((view) => newLine(view, true)),
    'slash.open': onView((view) => hooks.slash?.(view)),
    'keyboard.dismiss': onView((view) => view.contentDOM.blur()),
    // An image file chosen from disk, stored and embedded as a pasted one is.
    'image.add': onView((view, editor) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.accept = 'image/*';
      input.addEventListener('change', () => { if (input.files[0]) editor.pasteImage(view, input.files[0]); });
      input.click();
    }),
    'image.pasteToggleOptimize': onView((view, editor) => editor.pasteHeldImage(view, {
      invertOptimize: true, onNone: () => hooks.notice?.info('The clipboard holds no image.'),
    })),
    'paste.plainText': onView(async (view) => {
      try {
        insertText(view, await invoke('read_clipboard_text'));
      } catch (err) {
        hooks.notice?.error(err, 'The clipboard could not be read');
      }
    }),
  };
  for (const id of TURN_COMMANDS) commands[id] = onView((view) => editLines(view, (lines) => turnLines(id, lines)));
  return commands;
}

function newLine(view, task) {
  const line = view.state.doc.lineAt(view.state.selection.main.head);
  const insert = '\n' + newItem(line.text, task);
  view.dispatch({ changes: { from: line.to, insert }, selection: { anchor: line.to + insert.length }, userEvent: 'input' });
  view.focus();
  return true;
}

export { extendBlockSelection };
