// Images that reach the note through the core's paste hold: an image on the system clipboard that the
// page's paste event does not carry, and image files dropped on the window. The core prepares the
// image and holds it under a token; the page stores it only if the note it was meant for is still
// open, and lets go of it otherwise. `call(name, args)` is the bridge's invoke (passed in, so this
// module stays free of the bridge).

// True when a paste carries neither text nor a file: another program may have put an image on the
// clipboard in a form only the core reads.
export function clipboardNeedsCore(clipboardData) {
  if (!clipboardData) return true;
  for (const item of clipboardData.items || []) if (item.kind === 'file') return false;
  return (clipboardData.getData('text/plain') || '') === '';
}

// Stores the image held under `token` and answers its path in the vault; when `stillHere()` is false,
// releases it and answers null.
export async function settleHold(call, vaultId, token, base, stillHere) {
  if (!stillHere()) {
    await call('release_paste_hold', { token });
    return null;
  }
  const stored = await call('commit_paste_hold', { vaultId, token, base });
  return stored.rel;
}

// The clipboard's image stored under assets/: its path, or null when the clipboard holds no image,
// the note changed meanwhile or the naming was cancelled. Refusals reject with the core's error.
// `base` is the name, or an async function asked for it once an image is held (null: cancelled).
// `invertOptimize` pastes with the other image optimisation setting.
export async function storeClipboardImage(call, vaultId, base, stillHere, invertOptimize = false) {
  const held = await call('hold_clipboard_image', { vaultId, invertOptimize });
  if (held?.kind !== 'image') return null;
  const name = typeof base === 'function' ? await base() : base;
  if (name === null) {
    await call('release_paste_hold', { token: held.token });
    return null;
  }
  return settleHold(call, vaultId, held.token, name, stillHere);
}
