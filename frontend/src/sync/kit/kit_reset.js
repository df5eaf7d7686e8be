// "Get your vaults back" after a password reset: the 24 words of the kit in 24 fields (a pasted list
// fills them all), or a kit file's path, or a new kit when the old one is lost.
import { invoke } from '../../bridge.js';
import { h } from '../../ui/dom.js';
import { resetOutcomeText } from '../account/account_text.js';
import { field, form, outcomeLine, runBusy } from '../form.js';
import { fillWords, KIT_WORD_COUNT, wordsProblem } from './kit_words.js';

// onMinted(): a new kit was issued (the kit dialog shows it).
export function kitResetSection({ onMinted }) {
  const out = outcomeLine('kit-reset-outcome');
  const inputs = Array.from({ length: KIT_WORD_COUNT }, (_, i) => h('input', {
    type: 'text', class: 'kit-word', id: `kit-word-${i + 1}`, autocomplete: 'off', spellcheck: 'false',
    'aria-label': `Word ${i + 1}`,
  }));
  inputs.forEach((input, index) => input.addEventListener('paste', (e) => {
    const text = e.clipboardData?.getData('text/plain') ?? '';
    if (!/[\s,;]/u.test(text.trim())) return; // one word: the field takes it as typed
    e.preventDefault();
    const filled = fillWords(inputs.map((i) => i.value), index, text);
    filled.fields.forEach((word, i) => { inputs[i].value = word; });
    if (filled.overflow) out.done(`${filled.overflow} pasted ${filled.overflow === 1 ? 'word was' : 'words were'} past the 24th field and left out.`);
  }));
  const useWords = h('button', { id: 'kit-reset-words', type: 'submit', class: 'primary' }, 'Get the vaults back with these words');
  const wordsForm = form('kit-reset-words-form', 'With the 24 words', [
    h('div', { class: 'kit-word-grid' }, inputs), useWords], () => runBusy(useWords, out, async () => {
    const problem = wordsProblem(inputs.map((i) => i.value));
    if (problem) return out.say(problem, 'alert');
    const outcome = await invoke('sync_reset_with_kit_words', { words: inputs.map((i) => i.value.trim()) });
    out.done(resetOutcomeText(outcome));
    return undefined;
  }, inputs)); // the words are emptied after the command, whatever came of it

  const file = field('kit-reset-file', 'Kit file');
  const useFile = h('button', { id: 'kit-reset-use-file', type: 'submit' }, 'Get the vaults back with this file');
  const fileForm = form('kit-reset-file-form', 'With a kit file', [file.row, useFile], () => runBusy(useFile, out, async () => {
    const outcome = await invoke('sync_reset_with_kit_file', { src: file.input.value });
    out.done(resetOutcomeText(outcome));
  }));

  const mint = h('button', {
    id: 'kit-reset-mint', type: 'button',
    onclick: () => runBusy(mint, out, async () => {
      const reply = await invoke('sync_reset_mint_account_kit');
      out.done(reply?.minted ? 'A new recovery kit was made for this account.' : 'This account already has a recovery kit that opens under the new password.');
      if (reply?.minted) await onMinted();
    }),
  }, "I don't have my kit");

  return h('section', { id: 'sync-kit-reset', class: 'settings-group', 'aria-label': 'Get your vaults back' },
    h('h3', {}, 'Get your vaults back'),
    h('p', { class: 'hint' }, 'After a password reset, the synced vaults open again with the recovery kit.'),
    wordsForm, fileForm, h('div', { class: 'sync-actions' }, mint), out.el);
}
