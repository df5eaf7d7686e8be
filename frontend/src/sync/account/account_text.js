// The account's state in words, from the core's replies. No page here, so it is tested alone.

// Which screen of the account pane the status calls for: "none" (no account or signed out: the
// sign-in and create-account forms), "locked" (signed in, the keys need the password), "signed-in".
// An expired session is signed in again through the forms.
export function accountStage(status) {
  const session = status?.session;
  if (session === 'signed-in') return status?.recovery_kit?.needs_unlock ? 'locked' : 'signed-in';
  return 'none';
}

const REACHABILITY = {
  online: 'The relay answers.',
  offline: 'This device is offline.',
  'relay-unreachable': 'The relay cannot be reached.',
  unknown: null,
  unconfigured: 'No relay address is set.',
};

// The lines the pane shows above its forms: the state of the session, the relay and the keys.
export function statusLines(status) {
  const lines = [];
  if (status?.session === 'session-expired') lines.push('The sync session has expired. Sign in again.');
  const reach = REACHABILITY[status?.reachability];
  if (reach && status?.session !== 'no-account') lines.push(reach);
  const refused = status?.key_refused?.password ?? status?.key_refused;
  if (refused === 'master-password') lines.push('The relay no longer accepts this device\'s password. Sign in with the current one.');
  if (refused === 'password-before-change') lines.push('The password was changed on another device. Sign in with the new one.');
  if (status?.relay_address_invalid_spec?.reason) lines.push(`Sync is off: ${status.relay_address_invalid_spec.reason}`);
  if (status?.suspended) {
    const spec = status.suspended.sentence_spec;
    lines.push(spec?.kind === 'suspended_with_reason' ? `The relay has suspended this account: ${spec.reason}` : 'The relay has suspended this account.');
  }
  if (status?.storage_full) lines.push('The disk holding Tovel\'s data is full.');
  return lines;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// The warning the recovery kit calls for, with the core's numbers; null when there is none.
export function kitWarning(kit) {
  if (kit?.state === 'rotation-incomplete') {
    const behind = Number(kit.roots_behind) || 0;
    return `The recovery kit was replaced, but ${plural(behind, 'vault is', 'vaults are')} not yet covered by the new kit. Keep the old kit until sync has caught up.`;
  }
  if (kit?.state === 'none') return 'This account has no recovery kit: without one, a forgotten password loses the synced vaults.';
  return null;
}

// What getting the vaults back with the kit did, from the core's counts.
export function resetOutcomeText(outcome) {
  const reopened = Number(outcome?.reopened) || 0;
  const unopenable = Number(outcome?.unopenable) || 0;
  const parts = [`${plural(reopened, 'vault', 'vaults')} reopened`];
  if (unopenable > 0) parts.push(`${plural(unopenable, 'vault', 'vaults')} could not be opened with this kit`);
  return `${parts.join('; ')}.`;
}

// What starting sync over left behind.
export function startOverText(reply) {
  if (reply === 'SavedKeyKept') {
    return 'Sync was started over. The saved account key could not be taken out of the system keyring, so it stays there; remove it with the keyring\'s own tool if this device should keep nothing.';
  }
  return 'Sync was started over. This device holds nothing of the account now; the notes stay as they are.';
}

// Null when the new password and its repeat can be sent; else what is wrong, checked in the page.
export function newPasswordProblem(password, again) {
  if (!password) return 'Type the new password.';
  if (password !== again) return 'The two passwords are not the same.';
  return null;
}

// A refusal in the core's own sentence, with its trace id when it carries one.
export function refusalText(err) {
  const message = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(err);
  const trace = err && typeof err === 'object' && typeof err.trace_id === 'string' && err.trace_id ? err.trace_id : null;
  return trace ? `${message} (trace ${trace})` : message;
}
