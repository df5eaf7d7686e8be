// What the updates section says of the core's update status, and which step it offers next. No DOM
// here, so it is tested alone.

const FAILURES = {
  notOffered: 'the release is no longer offered',
  network: 'the download broke off',
  // Offline, no connection is ever made: said as such, not as a transfer that broke.
  unreachable: 'there is no network connection to the update server',
  damaged: 'the download was damaged',
  signature: 'the download was not signed by Tovel',
  notWritable: 'Tovel cannot write where it is installed',
  failed: 'it failed',
};

// {whatsNew, update, stale}: each a sentence or null; `action` is the command of the next step
// ('start_update_download', 'install_update', 'restart_to_update') or null when there is none here.
export function updateView(status) {
  const out = { whatsNew: null, update: null, action: null, actionLabel: null, stale: null };
  if (status?.whats_new) out.whatsNew = `New in ${status.whats_new.version}: ${status.whats_new.summary}`;
  if (status?.check_stale) out.stale = 'Tovel has not been able to check for updates for two weeks or more.';
  const u = status?.update;
  if (!u) return out;
  if (u.owner === 'packageManager') {
    out.update = `Tovel ${u.version} is available from your system's package manager.`;
    return out;
  }
  const phase = u.install || { phase: 'idle' };
  const steps = {
    idle: [`Tovel ${u.version} is available.`, 'start_update_download', 'Download'],
    downloading: [`Downloading Tovel ${u.version}…${Number.isFinite(phase.percent) ? ` ${phase.percent}%` : ''}`, null, null],
    ready: [`Tovel ${u.version} is downloaded.`, 'install_update', 'Install'],
    installing: [`Installing Tovel ${u.version}…`, null, null],
    installed: [`Tovel ${u.version} is installed; it runs after a restart.`, 'restart_to_update', 'Restart now'],
    failed: [`Tovel ${u.version} could not be updated: ${FAILURES[phase.kind] || FAILURES.failed}.`,
      phase.retryable ? 'start_update_download' : null, phase.retryable ? 'Try again' : null],
  };
  const [text, action, label] = steps[phase.phase] || steps.idle;
  if (u.owner === 'download' && action) {
    // A copy the person downloaded by hand is replaced by hand too.
    out.update = `Tovel ${u.version} is available at ${u.url}.`;
    return out;
  }
  Object.assign(out, { update: text, action, actionLabel: label });
  return out;
}
