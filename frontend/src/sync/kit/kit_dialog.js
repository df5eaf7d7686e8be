// The recovery kit's dialog: the 24 words, saving them to a file, and "I've saved it". It blocks the
// window until the kit is acknowledged (or, for a kit already kept, closed). The words live only in
// this dialog: when it closes they leave the page and no variable holds them.
import { invoke } from '../../bridge.js';
import { h } from '../../ui/dom.js';
import { field, outcomeLine, runBusy } from '../form.js';

const KIT_FILE = 'tovel-recovery-kit.txt';

// A file in the user's documents folder, the place a kit file is offered to go.
async function suggestedPath() {
  const folder = await invoke('export_default_folder').catch(() => null);
  return typeof folder === 'string' && folder ? `${folder.replace(/\/+$/u, '')}/${KIT_FILE}` : '';
}

// Shows the kit; `pending` (the core waits for the acknowledgement) leaves no way out but
// "I've saved it" (or Close when the words could not be read). Settles once the dialog has closed,
// with whether the kit was acknowledged.
export async function showKitDialog({ pending: waiting }) {
  let pending = waiting;
  const dialog = h('dialog', { id: 'kit-dialog', class: 'kit-dialog', 'aria-labelledby': 'kit-title' });
  const out = outcomeLine('kit-outcome');
  const list = h('ol', { id: 'kit-words', class: 'kit-words' });
  const dest = field('kit-dest', 'Save to', { value: await suggestedPath() });
  let closed;
  const done = new Promise((resolve) => { closed = resolve; });

  const fillWords = async () => {
    const words = await invoke('sync_reveal_recovery_kit');
    list.replaceChildren(...words.map((word) => h('li', {}, word)));
    words.fill('');
  };
  const close = (acknowledged = false) => {
    window.removeEventListener('keydown', escape, true);
    list.replaceChildren();
    dialog.close();
    dialog.remove();
    closed(acknowledged);
  };
  const save = h('button', {
    id: 'kit-save', type: 'button',
    onclick: () => runBusy(save, out, async () => {
      await invoke('sync_save_recovery_kit', { dest: dest.input.value });
      out.done(`Saved to ${dest.input.value}`);
    }),
  }, 'Save to a file…');
  const kept = h('button', {
    id: 'kit-kept', type: 'button', class: 'primary',
    onclick: () => runBusy(kept, out, async () => {
      await invoke('sync_acknowledge_recovery_kit');
      close(true);
    }),
  }, "I've saved it");
  // A replacement asked for here is refused by the core while this kit waits to be saved.
  const replace = h('button', {
    id: 'kit-replace', type: 'button',
    onclick: () => runBusy(replace, out, async () => {
      const reply = await invoke('sync_rotate_recovery_kit');
      // The new words wait to be saved: the only way out is "I've saved it" now.
      pending = true;
      leave?.remove();
      await fillWords();
      out.done(reply?.adopted_winner ? 'Another device replaced the kit first: these are the words that won.' : 'These are the new words.');
    }),
  }, 'Replace recovery kit');
  const leave = pending ? null : h('button', { id: 'kit-close', type: 'button', onclick: () => close() }, 'Close');

  dialog.append(
    h('h3', { id: 'kit-title' }, 'Your recovery kit'),
    h('p', { class: 'hint' }, 'These 24 words open your synced vaults if you forget your password. Write them down or save them to a file, and keep them where only you can reach them.'),
    list,
    h('div', { class: 'kit-save' }, dest.row, save),
    out.el,
    h('div', { class: 'kit-actions' }, replace, leave, kept));
  // Escape does not close a kit that still waits to be saved, and never reaches the window's own
  // Escape (which would close the pane behind the dialog), wherever the focus is: a button being
  // disabled while its command runs leaves the focus on the page's body.
  const escape = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    if (!pending) close();
  };
  window.addEventListener('keydown', escape, true);
  dialog.addEventListener('cancel', (e) => e.preventDefault());
  document.body.append(dialog);
  dialog.showModal();
  try {
    await fillWords();
  } catch (err) {
    out.error(err);
    if (!leave) dialog.querySelector('.kit-actions').append(h('button', { id: 'kit-close', type: 'button', onclick: () => close() }, 'Close'));
  }
  kept.focus();
  return done;
}
