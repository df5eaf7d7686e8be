// Several tasks of the list picked at once and moved to one state in one bulk change. No DOM here, so
// it is tested alone.

// The picked keys after a click on the row `key`: Ctrl (or Cmd) adds or removes that one row, Shift
// picks every row from the last one clicked to this one, in the list's `order`. Answers
// {picked, anchor}, or null for a plain click (which picks nothing).
export function pickAfterClick(order, picked, anchor, key, { ctrl = false, shift = false } = {}) {
  if (shift) {
    const from = order.indexOf(anchor ?? key);
    const to = order.indexOf(key);
    if (to === -1) return { picked: new Set(picked), anchor };
    const [lo, hi] = from === -1 ? [to, to] : [Math.min(from, to), Math.max(from, to)];
    return { picked: new Set(order.slice(lo, hi + 1)), anchor: anchor ?? key };
  }
  if (ctrl) {
    const next = new Set(picked);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    return { picked: next, anchor: key };
  }
  return null;
}

// The rows of the bulk state change that moves `rows` to `toState`, each checked against the page
// hash it was listed with; rows already in that state are left out.
export function stateChanges(rows, toState) {
  return rows.filter((row) => row.state !== toState).map((row) => ({
    rel_path: row.rel_path, seq: row.seq, from_state: row.state, to_state: toState, expected_page_hash: row.page_hash,
  }));
}

// The bulk change that puts back what `sent` changed, from the rows as listed after it (`listed`):
// each row the core neither found stale nor failed goes back to its earlier state, checked against
// its page as it is now. A row no longer in the state it was set to (a repeating task moved on to
// its next date, or an edit made since) is left out.
export function undoStateChanges(sent, outcome, listed) {
  const key = (r) => `${r.rel_path}\u0000${r.seq}`;
  const skipped = new Set([...(outcome.stale || []), ...(outcome.failed || [])].map(key));
  const now = new Map(listed.map((row) => [key(row), row]));
  const out = [];
  for (const change of sent) {
    if (skipped.has(key(change))) continue;
    const row = now.get(key(change));
    if (!row || row.state !== change.to_state) continue;
    out.push({ rel_path: row.rel_path, seq: row.seq, from_state: change.to_state, to_state: change.from_state, expected_page_hash: row.page_hash });
  }
  return out;
}
