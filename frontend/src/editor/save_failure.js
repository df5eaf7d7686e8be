// What the window says about a note it cannot write: the reason of a refused save in a few words, and
// how a note opens when the core reports it cannot be edited.
//
// The core reports an I/O refusal as kind "Io" (or "NotFound") with the platform's text, which ends in
// "(os error N)"; the number is what the core itself classifies errors by, so the reason comes from it
// and never from the wording of the text.
const REASONS = new Map([
  [1, 'permission denied'], // EPERM: also an immutable file
  [13, 'permission denied'], // EACCES
  [30, 'read-only filesystem'], // EROFS
  [28, 'disk full'], // ENOSPC
  [122, 'disk full'], // EDQUOT
  [2, 'the file is gone'], // ENOENT
]);

export function saveFailureReason(err) {
  const spec = err?.spec ?? err;
  if (spec?.kind === 'NotFound') return 'the file is gone';
  const detail = typeof spec?.detail === 'string' ? spec.detail : '';
  const errno = /\(os error (\d+)\)\s*$/.exec(detail);
  if (errno && REASONS.has(Number(errno[1]))) return REASONS.get(Number(errno[1]));
  return detail ? detail.replace(/\s*\(os error \d+\)\s*$/, '') : 'the core refused the write';
}

// The banner over a note opened for reading only, or null when it opens for editing. Text that is
// not UTF-8 comes first: such a note must never be written back, even where the file is writable.
export function readOnlyBanner(reply, relPath) {
  if (reply && reply.decodable === false) {
    return `${relPath} is not UTF-8 text: it is shown with its undecodable bytes as \uFFFD, not edited.`;
  }
  if (reply && reply.writable === false) return `${relPath} cannot be written, so it opens read-only.`;
  return null;
}
