// The account pane once signed in: who and where, the recovery kit, the password, the relay
// address, and the endings (sign out, start sync over, delete the account); and the unlock prompt
// when the keys need the password.
import { invoke } from '../../bridge.js';
import { h } from '../../ui/dom.js';
import { askingButton, field, form, outcomeLine, runBusy } from '../form.js';
import { kitWarning, newPasswordProblem, startOverText } from './account_text.js';

// One password prompt; the core's warning, when it gives one, is shown as given.
export function unlockSection({ onUnlocked }) {
  const out = outcomeLine('unlock-outcome');
  const password = field('unlock-password', 'Password', { type: 'password', autocomplete: 'current-password' });
  const button = h('button', { id: 'unlock', type: 'submit', class: 'primary' }, 'Unlock');
  return h('section', { id: 'sync-unlock', class: 'settings-group', 'aria-label': 'Unlock' },
    h('h3', {}, 'Unlock sync'),
    h('p', { class: 'hint' }, 'This device needs the account password to open the synced vaults.'),
    form('unlock-form', null, [password.row, button, out.el], () => runBusy(button, out, async () => {
      const reply = await invoke('sync_unlock', { masterPassword: password.input.value });
      await onUnlocked(reply?.warning || null);
    }, [password.input])));
}

// info: the account info; status: the account status. onKit(how): the kit dialog ("show", or
// "pending" after a new kit was made); onChanged(text): the account changed, the pane is drawn again
// with `text` as what was done.
export function signedInSections({ info, status, onKit, onChanged }) {
  return [detailsSection(info), kitSection(status, onKit), passwordSection(), relaySection(info, onChanged),
    endingsSection(info, onChanged)];
}

function detailsSection(info) {
  const row = (label, value, id) => h('div', { class: 'setting' }, h('span', {}, label), h('span', { id, class: 'sync-value' }, value ?? '—'));
  return h('section', { id: 'sync-account', class: 'settings-group', 'aria-label': 'Account' },
    h('h3', {}, 'Account'),
    h('p', { id: 'sync-signed-in', role: 'status' }, 'Signed in.'),
    row('E-mail', info?.email, 'sync-email'),
    row('Relay address', info?.relay_url || info?.default_relay_url, 'sync-relay'),
    row('This device', info?.device_name, 'sync-device-name'));
}

function kitSection(status, onKit) {
  const kit = status?.recovery_kit || {};
  const out = outcomeLine('kit-section-outcome');
  const warning = kitWarning(kit);
  const actions = [];
  if (kit.state === 'none') {
    const setUp = h('button', {
      id: 'kit-set-up', type: 'button', class: 'primary',
      onclick: () => runBusy(setUp, out, async () => { await invoke('sync_set_up_recovery_kit'); await onKit('pending'); }),
    }, 'Set up a recovery kit');
    actions.push(setUp);
  } else {
    const show = h('button', { id: 'kit-show', type: 'button', onclick: () => runBusy(show, out, () => onKit('show')) }, 'Show recovery kit');
    const replace = h('button', {
      id: 'kit-rotate', type: 'button',
      onclick: () => runBusy(replace, out, async () => { await invoke('sync_rotate_recovery_kit'); await onKit('pending'); }),
    }, 'Replace recovery kit');
    actions.push(show, replace);
  }
  const stateText = { pending: 'A recovery kit waits to be saved.', ready: 'The recovery kit is kept.', 'rotation-incomplete': 'The recovery kit is kept.' }[kit.state];
  return h('section', { id: 'sync-kit', class: 'settings-group', 'aria-label': 'Recovery kit' },
    h('h3', {}, 'Recovery kit'),
    stateText ? h('p', { id: 'kit-state', dataset: { state: kit.state } }, stateText) : null,
    warning ? h('p', { id: 'kit-warning', class: 'sync-warning', role: 'status' }, warning) : null,
    h('div', { class: 'sync-actions' }, actions), out.el);
}

function passwordSection() {
  const out = outcomeLine('password-outcome');
  const old = field('password-old', 'Current password', { type: 'password', autocomplete: 'current-password' });
  const fresh = field('password-new', 'New password', { type: 'password', autocomplete: 'new-password' });
  const again = field('password-again', 'New password again', { type: 'password', autocomplete: 'new-password' });
  const button = h('button', { id: 'password-change', type: 'submit' }, 'Change password');
  return h('section', { id: 'sync-password', class: 'settings-group', 'aria-label': 'Password' },
    h('h3', {}, 'Password'),
    form('password-form', null, [old.row, fresh.row, again.row, button, out.el], () => runBusy(button, out, async () => {
      const problem = newPasswordProblem(fresh.input.value, again.input.value);
      if (problem) return out.say(problem, 'alert');
      await invoke('sync_change_master_password', { oldPassword: old.input.value, newPassword: fresh.input.value });
      out.done('The password was changed.');
      return undefined;
    }, [old.input, fresh.input, again.input])));
}

// The relay address changed alone, or the account moved to another relay (with the password).
function relaySection(info, onChanged) {
  const out = outcomeLine('relay-outcome');
  const url = field('relay-url', 'Relay address', { value: info?.relay_url || info?.default_relay_url || '' });
  const set = h('button', { id: 'relay-set', type: 'submit' }, 'Change relay address');
  const password = field('relay-password', 'Password (to move the account)', { type: 'password', autocomplete: 'current-password' });
  const move = h('button', {
    id: 'relay-move', type: 'button',
    onclick: () => runBusy(move, out, async () => {
      await invoke('sync_rebind_relay', { newUrl: url.input.value.trim(), masterPassword: password.input.value });
      await onChanged('The account was moved to the new relay.');
    }, [password.input]),
  }, 'Move the account there');
  return h('section', { id: 'sync-relay-section', class: 'settings-group', 'aria-label': 'Relay' },
    h('h3', {}, 'Relay'),
    form('relay-form', null, [url.row, h('div', { class: 'sync-actions' }, set), password.row, h('div', { class: 'sync-actions' }, move), out.el],
      () => runBusy(set, out, async () => {
        await invoke('sync_set_relay_url', { url: url.input.value.trim() });
        await onChanged('The relay address was changed.');
      })));
}

function endingsSection(info, onChanged) {
  const out = outcomeLine('endings-outcome');
  const email = info?.email || 'this account';
  const signOut = h('button', {
    id: 'sign-out', type: 'button',
    onclick: () => runBusy(signOut, out, async () => { await invoke('sync_logout'); await onChanged('Signed out.'); }),
  }, 'Sign out');
  const startOver = askingButton('start-over', 'Start sync over',
    'Start sync over? This device forgets the account, its keys and its sync stores; the notes stay, and the account stays on the relay.',
    (button) => runBusy(button, out, async () => onChanged(startOverText(await invoke('sync_start_over')))));
  const password = field('delete-password', 'Password (to delete the account)', { type: 'password', autocomplete: 'current-password' });
  const remove = askingButton('delete-account', 'Delete account', () => `Delete the account ${email} and everything it holds on the relay? This cannot be undone.`,
    (button) => runBusy(button, out, async () => {
      await invoke('sync_delete_account', { masterPassword: password.input.value });
      await onChanged(`The account ${email} was deleted.`);
    }, [password.input]));
  return h('section', { id: 'sync-endings', class: 'settings-group', 'aria-label': 'Sign out or leave' },
    h('h3', {}, 'Sign out or leave'),
    h('div', { class: 'sync-actions' }, signOut, startOver), password.row, h('div', { class: 'sync-actions' }, remove), out.el);
}
