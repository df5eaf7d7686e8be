// The account pane with no account signed in: sign in, create an account (and confirm its address
// with the code the relay mailed), and a forgotten password reset by e-mail. The relay address is
// shown and can be changed before either.
import { invoke } from '../../bridge.js';
import { h } from '../../ui/dom.js';
import { field, form, outcomeLine, runBusy } from '../form.js';
import { newPasswordProblem } from './account_text.js';

// The relay address typed in the form is written before signing in or registering, when it differs
// from the configured one.
async function settleRelay(input, info) {
  const url = input.value.trim();
  if (url && url !== (info.relay_url ?? '')) await invoke('sync_set_relay_url', { url });
}

// info: the core's account info; onSignedIn(how): signed in ("login", "register" or "reset").
export function signedOutSections({ info, onSignedIn, verifying = null, onVerifying }) {
  const device = info?.device_name || '';
  const relayValue = info?.relay_url || info?.default_relay_url || '';

  // Sign in.
  const inOut = outcomeLine('sign-in-outcome');
  const inEmail = field('sign-in-email', 'E-mail', { type: 'email', value: info?.email || '' });
  const inPassword = field('sign-in-password', 'Password', { type: 'password', autocomplete: 'current-password' });
  const inDevice = field('sign-in-device', 'Name of this device', { value: device });
  const inRelay = field('sign-in-relay', 'Relay address', { value: relayValue });
  const inButton = h('button', { id: 'sign-in', type: 'submit', class: 'primary' }, 'Sign in');
  const signIn = form('sign-in-form', 'Sign in', [inEmail.row, inPassword.row, inDevice.row, inRelay.row, inButton, inOut.el],
    () => runBusy(inButton, inOut, async () => {
      await settleRelay(inRelay.input, info);
      await invoke('sync_login', { email: inEmail.input.value, masterPassword: inPassword.input.value, deviceName: inDevice.input.value });
      await onSignedIn('login');
    }, [inPassword.input]));

  // Create an account.
  const upOut = outcomeLine('register-outcome');
  const upEmail = field('register-email', 'E-mail', { type: 'email' });
  const upPassword = field('register-password', 'Password', { type: 'password', autocomplete: 'new-password' });
  const upAgain = field('register-password-again', 'Password again', { type: 'password', autocomplete: 'new-password' });
  const upDevice = field('register-device', 'Name of this device', { value: device });
  const upInvitation = field('register-invitation', 'Invitation code');
  const upRelay = field('register-relay', 'Relay address', { value: relayValue });
  const upButton = h('button', { id: 'register', type: 'submit', class: 'primary' }, 'Create account');
  const register = form('register-form', 'Create account',
    [upEmail.row, upPassword.row, upAgain.row, upDevice.row, upInvitation.row, upRelay.row, upButton, upOut.el],
    () => runBusy(upButton, upOut, async () => {
      const problem = newPasswordProblem(upPassword.input.value, upAgain.input.value);
      if (problem) return upOut.say(problem, 'alert');
      await settleRelay(upRelay.input, info);
      const reply = await invoke('sync_register', {
        email: upEmail.input.value, masterPassword: upPassword.input.value,
        deviceName: upDevice.input.value, invitation: upInvitation.input.value,
      });
      if (reply?.kind === 'pending-verification') return onVerifying({ email: reply.email, deviceName: upDevice.input.value });
      return onSignedIn('register');
    }, [upPassword.input, upAgain.input]));

  const sections = [h('section', { id: 'sync-sign-in', class: 'settings-group', 'aria-label': 'Sign in' }, signIn),
    h('section', { id: 'sync-register', class: 'settings-group', 'aria-label': 'Create account' }, register),
    forgotSection({ email: info?.email || '', device, onSignedIn })];
  if (verifying) sections.unshift(verifySection({ ...verifying, onSignedIn }));
  return sections;
}

// The code step after a registration the relay holds until the address is confirmed: the code, and
// the password again (the code is checked with it, then this device signs in with it).
function verifySection({ email, deviceName, onSignedIn }) {
  const out = outcomeLine('verify-outcome');
  const code = field('verify-code', 'Code from the e-mail');
  const password = field('verify-password', 'Password', { type: 'password', autocomplete: 'current-password' });
  const device = field('verify-device', 'Name of this device', { value: deviceName || '' });
  const button = h('button', { id: 'verify', type: 'submit', class: 'primary' }, 'Confirm and sign in');
  const resend = h('button', {
    id: 'verify-resend', type: 'button',
    onclick: () => runBusy(resend, out, async () => {
      await invoke('sync_request_address_verification', { email });
      out.done(`A new code was sent to ${email}.`);
    }),
  }, 'Send a new code');
  const step = form('verify-form', null, [code.row, password.row, device.row, h('div', { class: 'sync-actions' }, button, resend), out.el],
    () => runBusy(button, out, async () => {
      await invoke('sync_verify_address', { email, token: code.input.value.trim(), masterPassword: password.input.value });
      await invoke('sync_login', { email, masterPassword: password.input.value, deviceName: device.input.value });
      await onSignedIn('login');
    }, [password.input]));
  return h('section', { id: 'sync-verify', class: 'settings-group', 'aria-label': 'Confirm the address' },
    h('h3', {}, 'Confirm the address'),
    h('p', { class: 'hint' }, `A code was sent to ${email}. Type it here to finish creating the account.`), step);
}

// A forgotten password: a reset code by e-mail, then the code, the new password and this device's
// name; the device is signed in under the new password at the end.
function forgotSection({ email, device, onSignedIn }) {
  const out = outcomeLine('reset-outcome');
  const address = field('reset-email', 'E-mail', { type: 'email', value: email });
  const ask = h('button', { id: 'reset-request', type: 'submit' }, 'Send a reset code');
  const code = field('reset-code', 'Code from the e-mail');
  const password = field('reset-password', 'New password', { type: 'password', autocomplete: 'new-password' });
  const again = field('reset-password-again', 'New password again', { type: 'password', autocomplete: 'new-password' });
  const name = field('reset-device', 'Name of this device', { value: device });
  const finish = h('button', { id: 'reset-complete', type: 'submit', class: 'primary' }, 'Set the new password');
  const second = form('reset-complete-form', null, [code.row, password.row, again.row, name.row, finish],
    () => runBusy(finish, out, async () => {
      const problem = newPasswordProblem(password.input.value, again.input.value);
      if (problem) return out.say(problem, 'alert');
      await invoke('sync_reset_complete', {
        email: address.input.value, token: code.input.value.trim(), newPassword: password.input.value, deviceName: name.input.value,
      });
      return onSignedIn('reset');
    }, [password.input, again.input]));
  second.hidden = true;
  const first = form('reset-request-form', null, [address.row, ask], () => runBusy(ask, out, async () => {
    await invoke('sync_reset_request', { email: address.input.value });
    second.hidden = false;
    out.done(`If ${address.input.value} has an account, a reset code is on its way there.`);
    code.input.focus();
  }));
  return h('details', { id: 'sync-forgot', class: 'settings-group' },
    h('summary', { id: 'sync-forgot-open' }, 'Forgot password'), first, second, out.el, resetUndoSection());
}

// Taking a reset back: with the password it replaced, or with the cancel code the e-mail carried.
export function resetUndoSection() {
  const out = outcomeLine('reset-undo-outcome');
  const email = field('undo-email', 'E-mail', { type: 'email' });
  const previous = field('undo-password', 'The password before the reset', { type: 'password', autocomplete: 'current-password' });
  const undo = h('button', { id: 'reset-undo', type: 'submit' }, 'Undo a reset');
  const code = field('cancel-code', 'Cancel code from the e-mail');
  const cancel = h('button', { id: 'reset-cancel', type: 'submit' }, 'Cancel a reset');
  return h('div', { class: 'sync-undo' },
    form('reset-undo-form', 'Undo a reset', [email.row, previous.row, undo], () => runBusy(undo, out, async () => {
      await invoke('sync_reset_undo', { email: email.input.value, previousPassword: previous.input.value });
      out.done('The reset was undone: the previous password is in force again.');
    }, [previous.input])),
    form('reset-cancel-form', 'Cancel a reset', [code.row, cancel], () => runBusy(cancel, out, async () => {
      await invoke('sync_reset_cancel', { token: code.input.value.trim() });
      out.done('The reset was cancelled.');
    })),
    out.el);
}
