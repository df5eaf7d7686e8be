// Whether a vault change (the core's "vault://changed" scope) may change what the tree lists. The
// tree shows notes and folders by their paths alone, so text changed inside notes it already lists
// (every save, the window's own among them) leaves every row as it was: listing the vault again then
// only cost the page its time. Files other than notes count, as they decide which folders may be
// deleted. No DOM or bridge here.
export function changesListing(scope, listed) {
  if (!scope || scope.kind !== 'paths') return true;
  if ((scope.assets || []).length || (scope.removed || []).length || (scope.renamed || []).length) return true;
  const notes = scope.markdown || [];
  if (notes.length === 0) return true;
  const paths = new Set(listed.map((entry) => entry.rel_path));
  return notes.some((relPath) => !paths.has(relPath));
}
