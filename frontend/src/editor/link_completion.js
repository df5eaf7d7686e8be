// Typing "[[" offers the vault's pages by title, best first (the core ranks them). Choosing one writes
// the link text the core gives for that page, so a title two pages share still names the right one.
import { invoke } from '../bridge.js';
import { linkInsertion, openLinkBefore } from './link_text.js';

export function linkCompletionSource(getVaultId) {
  return async (context) => {
    const vaultId = getVaultId();
    if (!vaultId) return null;
    const line = context.state.doc.lineAt(context.pos);
    const open = openLinkBefore(line.text, context.pos - line.from);
    if (!open) return null;
    let answer;
    try {
      answer = await invoke('suggest_pages', { vaultId, query: open.query });
    } catch (_) {
      return null; // no suggestions; typing goes on undisturbed
    }
    if (context.aborted) return null;
    const from = line.from + open.from;
    return {
      from,
      filter: false, // the core already matched and ranked
      options: answer.hits.map((hit) => ({
        label: hit.title,
        detail: hit.rel_path,
        apply: (view, _completion, applyFrom, applyTo) => {
          const typed = view.state.sliceDoc(applyFrom, applyTo);
          invoke('link_target', { vaultId, relPath: hit.rel_path })
            .then((reply) => reply.insert_target, () => hit.title)
            .then((target) => {
              // Typing went on while the core answered: the link is not written over it.
              if (view.state.sliceDoc(applyFrom, applyTo) !== typed) return;
              const after = view.state.sliceDoc(applyTo, applyTo + 2);
              const insert = linkInsertion(target, after);
              const caret = applyFrom + insert.length + (after === ']]' ? 2 : 0);
              view.dispatch({ changes: { from: applyFrom, to: applyTo, insert }, selection: { anchor: caret } });
            });
        },
      })),
    };
  };
}
