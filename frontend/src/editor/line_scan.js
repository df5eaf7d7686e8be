// Whole-note scans read through a line cursor: a line object is made only for the lines a scan
// stops at, not for each of a long note's hundreds of thousands of lines (garbage the page kept
// after the note had closed).

// The numbers (1-based) of the lines of `doc` whose text passes `test`, in order.
export function* matchingLines(doc, test) {
  let n = 0;
  for (const text of doc.iterLines()) {
    n++;
    if (test(text)) yield n;
  }
}
