// The rows of a long list that are drawn: those in view and a margin above and below, so that a
// scroll by a few rows finds them already drawn. Rows are all one height; `offset` is where the
// first row starts inside the scrolled content.

const clamp = (n, lo, hi) => Math.min(Math.max(n, lo), hi);

// Answers {start, end}: rows start..end-1 are drawn.
export function rowWindow({ scrollTop, viewHeight, rowHeight, count, offset = 0, margin = 8 }) {
  if (count <= 0) return { start: 0, end: 0 };
  const top = Math.max(0, scrollTop - offset);
  const first = Math.floor(top / rowHeight);
  const last = Math.ceil((top + Math.max(0, viewHeight)) / rowHeight);
  const start = clamp(first - margin, 0, count);
  return { start, end: clamp(last + margin, start, count) };
}

// The scroll position that shows row `index` whole with the least movement (unchanged when it is
// shown already).
export function scrollToShow({ index, scrollTop, viewHeight, rowHeight, offset = 0 }) {
  const top = offset + index * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewHeight) return Math.max(0, bottom - viewHeight);
  return scrollTop;
}
