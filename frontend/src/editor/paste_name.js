// The name a pasted image is stored under. Normally the note's own name (the core numbers repeats);
// with "Ask for a name when an image is pasted" on, the person names it in a small dialog that starts
// from the core's default name for a pasted image.
import { invoke } from '../bridge.js';
import { h } from '../ui/dom.js';

// The note's file name without its folder and ".md".
export function noteStem(relPath) {
  return relPath.split('/').pop().replace(/\.md$/i, '');
}

// The base name to store the image under, or null when the person cancelled the paste.
export async function pastedImageBase(relPath) {
  const config = await invoke('get_images_config');
  if (!config?.rename_on_paste) return noteStem(relPath);
  return askName(await invoke('pasted_asset_name'));
}

function askName(suggested) {
  return new Promise((resolve) => {
    const input = h('input', { id: 'paste-name-input', type: 'text', 'aria-label': 'Picture name', spellcheck: 'false' });
    input.value = suggested;
    const dialog = h('dialog', { id: 'paste-name', 'aria-label': 'Name the pasted picture' });
    let answer = null;
    const form = h('form', { method: 'dialog' },
      h('p', {}, h('label', { for: 'paste-name-input' }, 'Name of the pasted picture')),
      input,
      h('div', { class: 'notice-actions' },
        h('button', { id: 'paste-name-cancel', type: 'button', onclick: () => dialog.close() }, 'Cancel'),
        h('button', { id: 'paste-name-save', class: 'primary', type: 'submit' }, 'Save picture')));
    // An empty name falls back to the suggested one, so a paste is never stored nameless.
    form.addEventListener('submit', () => { answer = input.value.trim() || suggested; });
    dialog.append(form);
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(answer);
    });
    document.body.append(dialog);
    dialog.showModal();
    input.select();
  });
}
