// How the window words page history's health and the warning about a vault on a network
// filesystem. No DOM here, so it is tested alone.
import { momentText } from '../dates/dates.js';

const CAUSES = {
  'store-open': 'the history store could not be opened',
  'capture-too-large': 'versions too large to keep were not kept',
  'encoding-refusal': 'versions that are not text were not kept',
  'no-coordinate': 'versions could not be placed in the history',
  'ambiguous-identity': 'versions of notes whose identity was unclear were not kept',
  'unreadable-record': 'records of the history could not be read',
  'publish-refused': 'versions were refused by the sync service',
};

// {degraded, lines}: whether history is not being kept now, and one sentence per cause the core
// counted (its developer-only causes left out). A healthy history has no lines.
export function healthLines(reply, format = momentText) {
  const lines = [];
  for (const c of reply?.causes || []) {
    if (c.dev_only) continue;
    const what = CAUSES[c.cause] || `a problem the window does not know (${c.cause})`;
    const when = Number.isFinite(c.last_at_ms) && c.last_at_ms > 0 ? `, last ${format(c.last_at_ms)}` : '';
    const times = c.count === 1 ? 'once' : `${c.count} times`;
    lines.push(`${what[0].toUpperCase()}${what.slice(1)} (${times}${when})${c.active ? ', and it is still so' : ''}.`);
  }
  return { degraded: Boolean(reply?.degraded), lines };
}

// The warning of a vault whose folder is on a network or foreign filesystem (null when none).
export function networkWarningText(vault) {
  if (!vault?.root_on_network) return null;
  return `${vault.name} is on a network or shared drive: changes made there by other computers may be seen late, and files can be lost if the connection drops while Tovel writes.`;
}
