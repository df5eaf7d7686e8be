// An attachment as sync sees it, in one line. Pure: no page here, so it is tested alone.
import { byteText } from '../recovery/remote_rows.js';

const STATES = {
  loaded: 'synced', transferring: 'transferring', pending: 'waiting to sync', failed: 'failed',
  missing: 'missing', removed: 'removed from this device', 'local-only': 'kept on this device only',
};
const CAUSES = { 'too-large': 'too large to sync', 'path-too-long': 'path too long to sync', quota: 'over the account\'s allowance', 'transfer-failed': 'the transfer failed' };

export function assetLine(asset) {
  const state = STATES[asset.state] || asset.state;
  const cause = asset.cause ? ` — ${CAUSES[asset.cause] || asset.cause}` : '';
  return `${asset.path} · ${byteText(asset.size_bytes)} · ${state}${cause}`;
}
