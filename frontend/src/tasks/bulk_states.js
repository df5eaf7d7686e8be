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
