// The pieces the account pane's forms are made of: labelled fields, a button that stays disabled
// while its command runs with the refusal shown beside it in the core's words, and a confirmation
// asked in place.
import { h } from '../ui/dom.js';
import { refusalText } from './account/account_text.js';

// A labelled input; `props` go to the input (type, value, autocomplete…).
export function field(id, label, props = {}) {
  const input = h('input', { id, type: 'text', autocomplete: 'off', spellcheck: 'false', ...props });
  return { input, row: h('label', { class: 'setting sync-field', for: id }, h('span', {}, label), input) };
}

// The line a form shows its outcome in: a refusal (role alert) or what was done (role status).
export function outcomeLine(id) {
  const el = h('p', { id, class: 'sync-outcome', hidden: true });
  return {
    el,
    clear() { el.hidden = true; el.textContent = ''; el.className = 'sync-outcome'; el.removeAttribute('role'); },
    error(err) { this.say(refusalText(err), 'alert'); },
    done(text) { this.say(text, 'status'); },
    say(text, role) {
      el.textContent = text;
      el.hidden = false;
      el.className = `sync-outcome sync-${role === 'alert' ? 'refusal' : 'done'}`;
      el.setAttribute('role', role);
    },
  };
}

// Runs `work` with `button` disabled until it settles; a throw is shown on `out` and answers
// undefined. The password fields in `secrets` are emptied once the work settles, whatever came of
// it, so no password outlives its command in the page.
export async function runBusy(button, out, work, secrets = []) {
  if (button.disabled) return undefined;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  out?.clear();
  try {
    return await work();
  } catch (err) {
    out?.error(err);
    return undefined;
  } finally {
    for (const input of secrets) input.value = '';
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

// A button that asks first: the question naming what is at stake, then "Yes, …" runs `action`.
export function askingButton(id, label, question, action) {
  const holder = h('span', { class: 'sync-ask' });
  const start = h('button', { id, type: 'button', onclick: () => ask() }, label);
  const ask = () => {
    const yes = h('button', { id: `${id}-yes`, type: 'button', class: 'danger', onclick: () => { holder.replaceChildren(start); action(start); } }, `Yes, ${label.toLowerCase()}`);
    const no = h('button', { id: `${id}-no`, type: 'button', onclick: () => { holder.replaceChildren(start); start.focus(); } }, 'No');
    holder.replaceChildren(h('span', { class: 'sync-question', role: 'status' }, typeof question === 'function' ? question() : question), ' ', yes, ' ', no);
    yes.focus();
  };
  holder.append(start);
  return holder;
}

// A form whose submit (Enter in a field, or its button) runs `onsubmit`.
export function form(id, title, children, onsubmit) {
  return h('form', { id, class: 'sync-form', 'aria-label': title, onsubmit: (e) => { e.preventDefault(); onsubmit(); } },
    title ? h('h4', {}, title) : null, ...children);
}
