// The first calls of a start, sent as soon as the bundle runs, before the views are built: the core
// reads the saved session and the vault list, and activates the last vault, while the page is still
// building itself. main.js imports this module first so that it runs first.
import { invoke } from '../bridge.js';

const session = invoke('get_workspace_session');
const vaults = invoke('list_vaults');

// The last vault's activation, asked for when the session names a vault the list has and can open
// (the same test the start makes before it opens a vault); null otherwise.
const activation = Promise.all([session, vaults]).then(([saved, list]) => {
  const id = saved?.active_vault_id;
  if (!id || !list.some((v) => v.id === id && !v.unavailable)) return null;
  const reply = invoke('activate_vault', { id });
  reply.catch(() => {}); // its failure is reported where the start waits for it
  return { id, reply };
}, () => null);
session.catch(() => {});
vaults.catch(() => {});

let taken = false;

// The early answers, once: a second start (none happens) would ask the core again.
export function takeEarlyStart() {
  if (taken) return null;
  taken = true;
  return { session, vaults, activation };
}
