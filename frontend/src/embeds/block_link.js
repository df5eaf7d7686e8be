// Copying a link to the block under the caret: the note is saved first (the anchor is written into
// the file as it is on disk), the core gives the block an anchor when it has none, the editor takes
// the note back with its anchor, and "[[Note#^id]]" goes to the clipboard.
import { keymap } from '@codemirror/view';

import { invoke } from '../bridge.js';
import { blockIndexAt, blockLinkText } from './embed_text.js';
import { noteEmbeds } from './embeds.js';

export async function copyBlockLink(editor) {
  const { vaultId, relPath } = editor;
  if (!vaultId || !relPath) return null;
  await editor.flush();
  const { state } = editor.view;
  const line = state.doc.lineAt(state.selection.main.head);
  const blocks = await invoke('list_page_blocks', { vaultId, relPath });
  const lines = state.doc.toString().split('\n');
  const index = blockIndexAt(blocks, lines, line.number - 1);
  if (index === null) throw new Error('The caret is not in a block that can be linked.');
  const anchor = await invoke('mint_block_anchor', { vaultId, relPath, blockIndex: index });
  await editor.reloadIfClean();
  const text = blockLinkText(relPath, anchor);
  await invoke('copy_text', { text });
  return text;
}

// The editor's embeds and the block-link key (Ctrl+Alt+C). `editor.onBlockLink(text, err)` hears
// how a copy went.
export function embedExtensions(editor) {
  const report = (text, err) => (editor.onBlockLink ? editor.onBlockLink(text, err) : err && console.error(err));
  return [
    noteEmbeds(() => editor.vaultId, () => editor.relPath),
    keymap.of([{
      key: 'Mod-Alt-c',
      run: () => {
        copyBlockLink(editor).then((text) => report(text, null), (err) => report(null, err));
        return true;
      },
    }]),
  ];
}
