// Completion sources of the editor beside page links: tags as the core ranks them, emoji by name,
// the blocks of a page after "[[page#^" (an anchor minted on the chosen block when it has none),
// and the slash menu of the insert and turn commands.
import { StateEffect, StateField } from '@codemirror/state';

import { invoke } from '../../bridge.js';
import { blockLinkBefore, blockLinkText, emojiBefore, matchEmoji, slashBefore, tagBefore } from './triggers.js';

const beforeCaret = (context) => {
  const line = context.state.doc.lineAt(context.pos);
  return { line, text: line.text.slice(0, context.pos - line.from) };
};

export function tagCompletionSource(getVaultId) {
  return async (context) => {
    const vaultId = getVaultId();
    if (!vaultId) return null;
    const { line, text } = beforeCaret(context);
    const typed = tagBefore(text);
    // A "#" alone at the start of a line is a heading being typed.
    if (!typed || (typed.query === '' && typed.from === 0 && !context.explicit)) return null;
    let answer;
    try {
      answer = await invoke('suggest_tags', { vaultId, query: typed.query });
    } catch (_) {
      return null;
    }
    if (context.aborted || !answer.hits.length) return null;
    return {
      from: line.from + typed.from,
      filter: false,
      options: answer.hits.map((hit) => ({ label: `#${hit.name}`, detail: String(hit.count ?? ''), apply: `#${hit.name}` })),
    };
  };
}

let emojiTable = null;
// Also asked for when the editor first takes the focus, so the first ":" finds the table ready.
export function loadEmoji() {
  emojiTable ??= fetch('emoji.json').then((r) => r.json()).catch(() => { emojiTable = null; return []; });
  return emojiTable;
}

export function emojiCompletionSource() {
  return async (context) => {
    const { line, text } = beforeCaret(context);
    const typed = emojiBefore(text);
    if (!typed) return null;
    const table = await loadEmoji();
    if (context.aborted) return null;
    const hits = matchEmoji(table, typed.query);
    if (!hits.length) return null;
    return {
      from: line.from + typed.from,
      filter: false,
      options: hits.map(([name, char]) => ({ label: `${char} :${name}:`, apply: char, type: 'emoji' })),
    };
  };
}

export function blockLinkCompletionSource(getVaultId) {
  return async (context) => {
    const vaultId = getVaultId();
    if (!vaultId) return null;
    const { line, text } = beforeCaret(context);
    const typed = blockLinkBefore(text);
    if (!typed) return null;
    let blocks;
    let relPath;
    try {
      const page = await invoke('resolve_link', { vaultId, target: typed.page });
      if (!page) return null;
      relPath = page.rel_path;
      blocks = await invoke('list_page_blocks', { vaultId, relPath });
    } catch (_) {
      return null;
    }
    if (context.aborted) return null;
    const query = typed.query.toLowerCase();
    const offered = blocks.filter((b) => b.content.trim() !== '' && !['code', 'raw', 'rule'].includes(b.block_type)
      && (query === '' || b.content.toLowerCase().includes(query)));
    return {
      from: line.from + typed.from,
      filter: false,
      options: offered.slice(0, 50).map((block) => ({
        label: block.content.split('\n')[0].slice(0, 80),
        detail: block.block_type,
        apply: (view, _c, from, to) => {
          const typedNow = view.state.sliceDoc(from, to);
          const write = (anchor) => {
            if (view.state.sliceDoc(from, to) !== typedNow) return;
            const insert = blockLinkText(typed.page, anchor, view.state.sliceDoc(to, to + 2));
            const caret = from + insert.length + (insert.endsWith(']]') ? 0 : 2);
            view.dispatch({ changes: { from, to, insert }, selection: { anchor: caret } });
          };
          if (block.anchor) write(block.anchor);
          else invoke('mint_block_anchor', { vaultId, relPath, blockIndex: block.seq }).then(write, () => {});
        },
      })),
    };
  };
}

// The slash menu: entries {id, title, keywords} and how to run one. Typed "/word" goes away when a
// command is chosen; Ctrl+/ opens the menu with nothing typed.
export function slashCompletionSource(getEntries, run) {
  return (context) => {
    const { line, text } = beforeCaret(context);
    const typed = slashBefore(text);
    const opened = context.explicit && context.state.field(slashOpen, false);
    if (!typed && !opened) return null;
    const from = typed ? line.from + typed.from : context.pos;
    const query = typed ? typed.query.toLowerCase() : '';
    const entries = getEntries().filter((e) => query === ''
      || e.title.toLowerCase().includes(query) || e.keywords.some((k) => k.startsWith(query)));
    if (!entries.length) return null;
    return {
      from,
      // Opened by its key, the menu narrows as the user types on; after "/" the words typed pick.
      filter: !typed,
      validFor: typed ? undefined : /^[\p{L}\p{N}]*$/u,
      options: entries.map((entry) => ({
        label: entry.title,
        detail: entry.chords?.[0] || '',
        apply: (view, _c, applyFrom, applyTo) => {
          view.dispatch({ changes: { from: applyFrom, to: applyTo, insert: '' } });
          run(entry.id);
        },
      })),
    };
  };
}

// Set while the menu was opened by its key, so the explicit completion it starts lists commands.
export const openSlash = StateEffect.define();
export const slashOpen = StateField.define({
  create: () => false,
  update: (value, tr) => {
    for (const e of tr.effects) if (e.is(openSlash)) return e.value;
    return tr.docChanged || tr.selection ? false : value;
  },
});
