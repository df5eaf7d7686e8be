// What is being typed before the caret that a completion answers: a tag, an emoji name, a block
// link, a slash command. Each returns {from, query} (offsets in the line) or null.

export function tagBefore(text) {
  const m = /(^|[\s(])#([\p{L}\p{N}_/-]*)$/u.exec(text);
  return m ? { from: m.index + m[1].length, query: m[2] } : null;
}

// ":smi" — two letters at least, so times ("10:30") and plain colons stay quiet.
export function emojiBefore(text) {
  const m = /(^|[\s(])(:[a-z0-9_+-]{2,})$/i.exec(text);
  return m ? { from: m.index + m[1].length, query: m[2].slice(1).toLowerCase() } : null;
}

// "[[Plan#^wor": the page and what is typed of the block.
export function blockLinkBefore(text) {
  const m = /\[\[([^\][|#^]+)#\^([^\]]*)$/.exec(text);
  return m ? { from: m.index + 2, page: m[1], query: m[2] } : null;
}

// "/tab" at the start of a line or after a space.
export function slashBefore(text) {
  const m = /(^|\s)\/([\p{L}\p{N}]*)$/u.exec(text);
  return m ? { from: m.index + m[1].length, query: m[2] } : null;
}

// The emoji whose names start with the query come first, then those that hold it; at most `limit`.
export function matchEmoji(table, query, limit = 30) {
  const starts = [];
  const holds = [];
  for (const [name, char] of table) {
    if (name.startsWith(query)) starts.push([name, char]);
    else if (name.includes(query)) holds.push([name, char]);
  }
  starts.sort((a, b) => a[0].length - b[0].length);
  return starts.concat(holds).slice(0, limit);
}

// The block link written for a chosen block: the page as typed, its anchor, closing brackets
// unless they follow already.
export function blockLinkText(page, anchor, after) {
  return `${page}#^${anchor}` + (after.startsWith(']]') ? '' : ']]');
}
