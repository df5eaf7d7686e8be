// The open vault's sync indicator, its banner and the line under it, from the core's vault status
// and account status. Pure: no page here, so every state word is tested alone.

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// "14:05" today, "3 Dec 14:05" before; `now` is passed in so the words are testable.
export function syncTimeText(ms, now = Date.now()) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  const at = new Date(ms);
  const today = new Date(now);
  const time = at.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' });
  if (at.toDateString() === today.toDateString()) return time;
  return `${at.toLocaleDateString('en-GB', { day: 'numeric', month: 'short' })} ${time}`;
}

// A refusal's own words from its serialised form: the first text field it carries, else its kind.
function specWords(spec) {
  if (!spec || typeof spec !== 'object') return '';
  for (const key of ['message', 'detail', 'reason', 'path']) if (typeof spec[key] === 'string' && spec[key]) return spec[key];
  return typeof spec.kind === 'string' ? spec.kind : '';
}

// The recorded error (`last_error_spec`) in the core's words, with the relay's trace id when there is one.
export function lastErrorText(spec, traceId = null) {
  if (!spec || typeof spec !== 'object') return null;
  let text;
  switch (spec.kind) {
    case 'page_failed': text = `${spec.path} could not be synced: ${spec.detail}`; break;
    case 'name_unstorable': text = `${spec.path} has a name the relay cannot store.`; break;
    case 'round_failed': text = `The last sync failed: ${specWords(spec.error)}`; break;
    case 'internal': text = `Sync stopped on an internal fault: ${spec.detail}`; break;
    case 'store_newer_build': text = 'This vault\'s sync data was written by a newer version of Tovel.'; break;
    case 'store_divergent': text = 'This vault\'s sync data does not match this version of Tovel.'; break;
    case 'store_corrupt': text = 'This vault\'s sync data is damaged.'; break;
    default: text = specWords(spec) || 'Sync failed.';
  }
  return traceId ? `${text} (trace ${traceId})` : text;
}

// The red banner's sentence for an integrity report; null when there is none.
export function integrityText(report) {
  if (!report || typeof report !== 'object') return null;
  const device = report.device ? `“${report.device}”` : 'another device';
  switch (report.kind) {
    case 'forked': {
      const missing = Number(report.missing_count) || 0;
      return `Fork alarm: the relay is withholding ${plural(missing, 'change', 'changes')} that ${device} made. This device may not see the vault as it is.`;
    }
    case 'tamper': return 'Fork alarm: the page history the relay serves does not match what this device recorded.';
    case 'registry-diverged': return `Fork alarm: ${device} holds a different list of this vault's notes than the relay shows this device.`;
    case 'pages-diverged': return `Fork alarm: ${device} holds notes whose text differs from what the relay serves this device.`;
    case 'heartbeat-suppressed': return `Fork alarm: the relay is hiding ${device}'s check-ins from this device.`;
    default: return `Fork alarm: ${report.kind}.`;
  }
}

// What a vault-level condition (the relay refused or replaced this copy) asks of the user.
function vaultConditionText(status) {
  if (status.rejoin_outcome === 'Waiting') return 'Waiting for the new copy';
  if (status.rejoin_outcome === 'NeedsAction') return 'The new copy needs action';
  if (status.vault_lineage_replaced) return 'This vault was replaced on another device';
  if (status.vault_key_mismatch) return 'The relay refuses this device\'s key';
  if (status.vault_root_mismatch) return 'The relay disagrees about this vault';
  if (status.vault_relay_lost) return 'The relay lost this vault';
  return 'Sync needs a decision';
}

const REACHABILITY_WORDS = { offline: 'Offline', 'relay-unreachable': 'Can\'t reach the relay' };

// The states a working vault can be in; while the network is down they read as the network's state.
const RUNNING = new Set(['synced', 'syncing', 'pending', 'error']);

// The indicator: {state, text, tone ("ok", "busy", "off", "warn", "alarm"), action (what a click
// does), detail (the line under it, or null), banner (the red banner's sentence, or null)}.
// Actions: "account" (the sync pane), "signIn", "unlock", "enable", "checkAgain", "syncNow",
// "decisions", "repairs".
export function syncIndicator(status, account = null, now = Date.now()) {
  const session = account?.session;
  if (!status) {
    if (session === 'signed-out') return view('signed-out', 'Signed out', 'off', 'signIn');
    if (session === 'session-expired') return view('session-expired', 'Session expired', 'warn', 'signIn');
    return view('unknown', 'Sync status unknown', 'off', 'account');
  }
  const state = status.state;
  const detail = lastErrorText(status.last_error_spec, status.last_error_trace_id);
  const banner = integrityText(status.integrity);
  const reach = REACHABILITY_WORDS[account?.reachability];
  if (reach && RUNNING.has(state)) {
    return view(state, reach, 'warn', account.reachability === 'offline' ? null : 'checkAgain', detail, banner);
  }
  switch (state) {
    case 'no-account': return view(state, 'No sync account', 'off', 'account');
    case 'signed-out': return view(state, 'Signed out', 'off', 'signIn');
    case 'session-expired': return view(state, 'Session expired', 'warn', 'signIn');
    case 'disabled': return view(state, 'Sync is off', 'off', 'enable');
    case 'locked': return view(state, 'Locked', 'warn', 'unlock');
    case 'synced': {
      // Nothing pending yet no round ever ended: the first round is still to come.
      if (status.last_sync_ms === null || status.last_sync_ms === undefined) return view(state, 'Waiting to sync', 'busy', 'syncNow', null, banner);
      const at = syncTimeText(status.last_sync_ms, now);
      return view(state, 'Up to date', 'ok', 'syncNow', at ? `Last synced at ${at}.` : null, banner);
    }
    case 'syncing': {
      const p = status.progress;
      const text = p && Number(p.total) > 0 ? `Syncing… ${p.synced} of ${p.total}` : 'Syncing…';
      return view(state, text, 'busy', null, null, banner);
    }
    case 'pending': return view(state, 'Waiting to sync', 'busy', 'syncNow', detail, banner);
    case 'error': return view(state, 'Sync failed', 'warn', 'syncNow', detail, banner);
    case 'internal-error': return view(state, 'Sync stopped', 'alarm', 'repairs', detail, banner);
    case 'decision': {
      const n = status.decisions?.length || 0;
      const text = n ? `${plural(n, 'note needs', 'notes need')} a decision` : vaultConditionText(status);
      return view(state, text, 'warn', n ? 'decisions' : 'repairs', detail, banner);
    }
    case 'password-changed-elsewhere': return view(state, 'Password changed on another device', 'warn', 'unlock');
    case 'needs-attention': {
      const n = status.needs_attention?.length || 0;
      return view(state, `${plural(n, 'note needs', 'notes need')} attention`, 'warn', 'decisions', detail, banner);
    }
    case 'forked': return view(state, 'Fork alarm', 'alarm', 'repairs', detail, banner);
    case 'store-refused': return view(state, 'Sync data can\'t be read', 'alarm', 'repairs', detail);
    case 'corrupt': return view(state, 'Sync data is damaged', 'alarm', 'repairs', detail);
    default: return view(String(state), `Sync: ${state}`, 'warn', 'account', detail, banner);
  }
}

function view(state, text, tone, action, detail = null, banner = null) {
  return { state, text, tone, action, detail, banner };
}

// The repairs the status offers, each with its command and the question asked before it runs
// (what happens to this vault's other devices). Only those the capability flags and marks allow.
export function offeredRepairs(status) {
  if (!status) return [];
  const caps = status.capabilities || {};
  const out = [];
  if (caps.can_rebuild) {
    out.push({ id: 'rebuild', label: 'Rebuild sync data', command: 'sync_rebuild_vault',
      question: 'Rebuild this vault\'s sync data from the notes on disk? If the relay still knows this vault it keeps its identity and the other devices go on as before; otherwise it starts a new identity and the other devices must follow the new copy.' });
  }
  if (caps.can_start_new_identity) {
    out.push({ id: 'new-identity', label: 'Start a new sync identity', command: 'sync_new_vault_identity',
      question: 'Give this vault a new sync identity? The other devices stop syncing the old copy and are asked to follow the new one.' });
  }
  if (status.vault_root_mismatch || status.vault_relay_lost) {
    out.push({ id: 'reestablish', label: 'Re-establish the identity', command: 'sync_reestablish_vault',
      question: 'Publish this device\'s identity of the vault to the relay again? The other devices that hold another identity of it are asked to decide.' });
  }
  if (caps.can_reset) {
    out.push({ id: 'reset', label: 'Reset the vault key', command: 'sync_reset_vault',
      question: 'Reset this vault\'s key under the current password? The other devices must follow the new copy before they sync again.' });
  }
  if (status.vault_lineage_replaced || status.vault_key_mismatch || status.vault_root_mismatch) {
    out.push({ id: 'supersede', label: 'Replace the relay\'s copy', command: 'sync_supersede_vault',
      question: 'Replace the relay\'s copy with this device\'s? The other devices lose changes they have not synced and must follow this copy.' });
  }
  return out;
}

// What a rebuild answered, explained.
export function rebuildText(reply) {
  const kind = typeof reply === 'string' ? reply : reply?.kind;
  if (kind === 'KeptIdentity') return 'The sync data was rebuilt and the vault kept its identity: the other devices go on as before.';
  if (kind === 'NewIdentity') return 'The sync data was rebuilt under a new identity: the other devices must follow the new copy.';
  return 'The sync data was rebuilt.';
}

// Whether the status shows the copy was replaced, so "Follow the new copy" is offered.
export function offersRejoin(status) {
  return Boolean(status && (status.vault_lineage_replaced || status.rejoin_outcome === 'Waiting' || status.rejoin_outcome === 'NeedsAction'));
}
