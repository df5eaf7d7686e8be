// Images pasted into a note: the core prepares and stores them under assets/ (shrinking, stripping
// metadata, reusing an identical file), and the note gains an embed of the stored file on its own
// line at the caret.
import { invoke } from '../bridge.js';

export { embedInsertion, pastedImage } from './image_text.js';

export async function storePastedImage(vaultId, relPath, file) {
  const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
  const base = relPath.split('/').pop().replace(/\.md$/i, '');
  return invoke('paste_image', { vaultId, bytes, mime: file.type, invertOptimize: false, base });
}
