// What the search box knows of a vault's first index while the core builds it, from the core's
// "index://progress" reports ({vault_id, done, total}).

// The progress after a report: null once the walk is over or for another vault's report, which
// leaves the one shown as it was.
export function nextIndexing(current, report, vaultId) {
  if (!report || report.vault_id !== vaultId) return current;
  if (!(report.total > 0) || report.done >= report.total) return null;
  return { done: report.done, total: report.total };
}

// The line shown in place of the answers while a search waits for the index.
export function indexingText(progress) {
  if (!progress) return 'Indexing…';
  const percent = Math.floor((progress.done * 100) / progress.total);
  return `Indexing… ${progress.done} of ${progress.total} notes (${percent} %)`;
}
