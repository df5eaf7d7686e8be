// Images pasted into a note: the core prepares and stores them under assets/ (shrinking, stripping
// metadata, reusing an identical file), and the note gains an embed of the stored file on its own
// line at the caret.
import { invoke } from '../bridge.js';

export { embedInsertion, pastedImage } from './image_text.js';

// `base`: the name to store it under (the core sanitises it and numbers repeats).
export async function storePastedImage(vaultId, base, file) {
  const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
  return invoke('paste_image', { vaultId, bytes, mime: file.type, invertOptimize: false, base });
}
