// What the window says of the core's update status, and which step it offers next: one mapping for
// the status bar and Settings → Updates. No DOM here, so it is tested alone.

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

// A file whose signature did not verify may have been tampered with: said so, never offered again.
const SUSPECT = 'The downloaded file is suspect: it may have been tampered with, so it was deleted and will not be installed.';

// {whatsNew, update, action, actionLabel, link, suspect, stale, phase, percent}: sentences or null;
// `action` is the command of the next step ('start_update_download', 'install_update',
// 'restart_to_update') or null when there is none; `link` the download page for a copy Tovel does not
// replace itself.
export function updateView(status) {
  const out = {
    whatsNew: null, update: null, action: null, actionLabel: null, link: null, suspect: null, stale: null,
    phase: null, percent: null, version: null,
  };
  if (status?.whats_new) out.whatsNew = `New in ${status.whats_new.version}: ${status.whats_new.summary}`;
  if (status?.check_stale) out.stale = 'Tovel has not been able to check for updates for two weeks or more.';
  const u = status?.update;
  if (!u) return out;
  out.version = u.version;
  if (u.owner === 'packageManager' || u.owner === 'download') {
    out.update = u.owner === 'packageManager'
      ? `Tovel ${u.version} is available from your system's package manager.`
      : `Tovel ${u.version} is available on the download page.`;
    out.link = u.url || null;
    return out;
  }
  const phase = u.install || { phase: 'idle' };
  out.phase = phase.phase;
  const percent = Number.isFinite(phase.percent) ? phase.percent : null;
  out.percent = phase.phase === 'downloading' ? percent : null;
  const steps = {
    idle: [`Tovel ${u.version} is available.`, 'start_update_download', 'Download'],
    downloading: [`Downloading Tovel ${u.version}…${percent !== null ? ` ${percent}%` : ''}`, null, null],
    ready: [`Tovel ${u.version} is downloaded.`, 'install_update', 'Install'],
    installing: [`Installing Tovel ${u.version}…`, null, null],
    installed: [`Tovel ${u.version} is installed; it runs after a restart.`, 'restart_to_update', 'Restart'],
    failed: [`Tovel ${u.version} could not be updated: ${FAILURES[phase.kind] || FAILURES.failed}.`,
      phase.retryable ? 'start_update_download' : null, phase.retryable ? 'Try again' : null],
  };
  const [text, action, label] = steps[phase.phase] || steps.idle;
  Object.assign(out, { update: text, action, actionLabel: label });
  if (phase.phase === 'failed' && phase.suspect) out.suspect = SUSPECT;
  return out;
}

// The status bar's short form of an offered release: {text, action, label, alert} or null.
export function barView(status) {
  const view = updateView(status);
  if (!view.version) return null;
  const text = {
    downloading: `Downloading ${view.version}${view.percent !== null ? ` · ${view.percent}%` : '…'}`,
    ready: `Tovel ${view.version} is ready to install`,
    installing: `Installing ${view.version}…`,
    installed: `Tovel ${view.version} is installed`,
    failed: `Update to ${view.version} failed`,
  }[view.phase] || `Tovel ${view.version} is available`;
  return { text, action: view.action, label: view.actionLabel, alert: view.phase === 'failed' };
}
