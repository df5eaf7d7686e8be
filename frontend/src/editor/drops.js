// Files and links dropped on the window. The core announces a drop with a token and one entry per
// item ("image", "other" or "link"); every file entry is offered to the core, which holds the images
// and refuses the rest in its own words, and links go into the note as their text.
import { settleHold } from './clipboard_hold.js';

// What a drop gives the note, in the drop's order: { pieces: [{embed: rel} | {link: url}], refused:
// [error], stopped }. `stopped` is true when the note changed meanwhile: held images are released and
// nothing is to be inserted.
export async function takeDrop(call, vaultId, drop, base, stillHere) {
  const pieces = [];
  const refused = [];
  const files = Array.isArray(drop?.files) ? drop.files : [];
  for (const [index, file] of files.entries()) {
    if (file.kind === 'link') {
      pieces.push({ link: file.url });
      continue;
    }
    let token;
    try {
      token = await call('hold_dropped_image', { vaultId, token: drop.token, index, invertOptimize: false });
    } catch (err) {
      refused.push(err);
      continue;
    }
    const rel = await settleHold(call, vaultId, token, base, stillHere).catch((err) => {
      refused.push(err);
      return undefined;
    });
    if (rel === null) return { pieces: [], refused, stopped: true };
    if (rel !== undefined) pieces.push({ embed: rel });
  }
  return { pieces, refused, stopped: false };
}

// The text that puts the pieces, one a line, on lines of their own between `before` and `after`.
export function dropInsertion(pieces, before, after) {
  if (pieces.length === 0) return '';
  const lines = pieces.map((p) => ('embed' in p ? `![[${p.embed}]]` : p.link));
  const lead = before === '' || before.endsWith('\n') ? '' : '\n';
  const tail = after === '' || after.startsWith('\n') ? '' : '\n';
  return lead + lines.join('\n') + tail;
}

// Whether the drop point (window coordinates, null when the window system gave none) lies in `rect`.
export function dropInside(x, y, rect) {
  if (typeof x !== 'number' || typeof y !== 'number') return false;
  return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}
