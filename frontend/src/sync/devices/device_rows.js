// The rows of the device list from the core's device view. No page here, so it is tested alone.

const UNITS = [[86400000, 'day'], [3600000, 'hour'], [60000, 'minute']];

// "just now", "5 minutes ago", "1 day ago": how long before `nowMs` a time in milliseconds was.
export function agoText(ms, nowMs) {
  if (!Number.isFinite(ms)) return null;
  const gap = Math.max(0, nowMs - ms);
  for (const [size, unit] of UNITS) {
    const n = Math.floor(gap / size);
    if (n >= 1) return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
  }
  return 'just now';
}

const AGREEMENT = { 'in-agreement': 'in agreement', behind: 'behind' };

// This device first, whatever the view's order; every other device can be retired.
export function deviceRows(view, nowMs) {
  const devices = Array.isArray(view?.devices) ? view.devices : [];
  const ordered = [...devices.filter((d) => d.this_device), ...devices.filter((d) => !d.this_device)];
  return ordered.map((d) => {
    const notes = [];
    if (d.this_device) notes.push('this device');
    const seen = agoText(d.last_seen_ms, nowMs);
    if (!d.this_device) notes.push(seen ? `last seen ${seen}` : 'never seen');
    if (AGREEMENT[d.agreement]) notes.push(AGREEMENT[d.agreement]);
    if (d.stale) notes.push('not heard from in 30 days or more');
    return { actor: d.actor, label: d.label || d.actor, thisDevice: Boolean(d.this_device), notes, retirable: !d.this_device };
  });
}

// What the list says about the other devices when they could not be fetched now (null when they were).
export function othersNote(view) {
  switch (view?.others_status) {
    case 'ok': return null;
    case 'unauthorized': return 'The relay did not accept this device\'s session, so the other devices are not shown.';
    case 'session-expired': return 'The sync session has expired: sign in again to see the other devices.';
    case 'unreachable': return 'The relay could not be reached, so the other devices are not shown.';
    default: return null;
  }
}

// The view with one device taken out (a device just retired).
export function withoutDevice(view, actor) {
  return { ...view, devices: (view?.devices || []).filter((d) => d.actor !== actor) };
}
