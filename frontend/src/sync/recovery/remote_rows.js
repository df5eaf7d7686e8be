// The account's vaults on the relay as "Get a vault from the relay" lists them, and the words of a
// recovery's outcome. Pure: no page here, so it is tested alone.

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'];

export function byteText(n) {
  let value = Number(n) || 0;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) { value /= 1000; unit += 1; }
  return unit === 0 ? `${value} ${value === 1 ? 'byte' : 'bytes'}` : `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

// One row: {vault (hex id), title (the label, or the opaque id when none was published), size,
// closedHere (the folder a closed vault of this device last had, or null), refused (why it can't
// be recovered, in the core's words, or null)}.
export function remoteRow(entry) {
  const closed = entry?.state?.kind === 'ClosedHere' ? entry.state : null;
  return {
    vault: entry.vault,
    title: entry.label || entry.vault,
    labelled: Boolean(entry.label),
    size: byteText(entry.bytes),
    closedHere: closed ? (closed.last_folder?.display_path || closed.last_folder?.path || '') : null,
    refused: entry.recover_refused ? (entry.recover_refused.message || entry.recover_refused.kind || null) : null,
  };
}

// The account's usage against its allowance, and a warning when near the limit.
export function usageText(usage) {
  if (!usage) return '';
  const used = byteText(usage.used_bytes);
  const text = usage.allowance_bytes ? `${used} of ${byteText(usage.allowance_bytes)} used` : `${used} used`;
  return usage.near_limit ? `${text} — close to the limit` : text;
}

// The folder name a recovery starts from: the label, or a short form of the id.
export function recoveryStem(row) {
  const base = row.labelled ? row.title : `Vault ${String(row.vault).slice(0, 8)}`;
  return base.replace(/[\\/:*?"<>|\u0000-\u001f]/g, ' ').trim() || 'Recovered vault';
}

// What a rejoin answered.
export function rejoinText(outcome) {
  if (outcome === 'Rejoined') return 'This device now follows the new copy.';
  if (outcome === 'Waiting') return 'Waiting: the new copy is not ready on the relay yet. Try again later.';
  if (outcome === 'NeedsAction') return 'The new copy needs action before this device can follow it.';
  return String(outcome);
}
