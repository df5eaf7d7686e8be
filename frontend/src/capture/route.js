// Where a capture the core holds a route for is shown: the reply of capture_take_pending turned into
// what the window does, and the line of a day page's block. No DOM here, so it is tested alone.

// {kind: 'none'} | {kind: 'open', day, seq (a block index, or null for the page's end)}
// | {kind: 'ask'} (a capture waits and the person is to be asked) | {kind: 'today'}.
export function routeAction(reply) {
  if (!reply || typeof reply !== 'object') return { kind: 'none' };
  if (reply.kind === 'record') return reply.confirm ? { kind: 'ask' } : { kind: 'today' };
  if (reply.kind === 'journal' && typeof reply.day === 'string') {
    const seq = reply.target?.kind === 'seq' && Number.isInteger(reply.target.seq) ? reply.target.seq : null;
    return { kind: 'open', day: reply.day, seq };
  }
  return { kind: 'none' };
}

const FENCE = /^\s{0,3}(`{3,}|~{3,})/;

// The character offset where block `seq` of `text` starts, counting blocks as the core's page model
// does: a fenced code block, a run of table rows and a $$ display are one block each, and every
// other line is one. Past the last block: the end of the text.
export function blockOffset(text, seq) {
  const lines = text.split('\n');
  let offset = 0;
  let block = 0;
  for (let i = 0; i < lines.length;) {
    if (block === seq) return offset;
    let end = i + 1;
    const fence = FENCE.exec(lines[i]);
    if (fence) {
      const mark = fence[1][0];
      const closing = new RegExp(`^\\s{0,3}\\${mark}{${fence[1].length},}\\s*$`);
      while (end < lines.length && !closing.test(lines[end])) end++;
      end = Math.min(end + 1, lines.length);
    } else if (/^\s*\|/.test(lines[i])) {
      while (end < lines.length && /^\s*\|/.test(lines[end])) end++;
    } else if (lines[i].trim() === '$$') {
      while (end < lines.length && lines[end].trim() !== '$$') end++;
      end = Math.min(end + 1, lines.length);
    }
    for (let k = i; k < end; k++) offset += lines[k].length + 1;
    i = end;
    block++;
  }
  return text.length;
}
