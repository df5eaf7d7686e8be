// The text side of embeds in the editor: which line embeds a note or an image, the words for why an
// embed shows nothing, and which block of a note the caret stands in when its link is copied.

const IMAGE = /\.(?:png|jpe?g|gif|webp|svg)$/i;
// Media the note resolver never takes; recordings have their own player.
const MEDIA = /\.(?:png|jpe?g|gif|webp|svg|ogg|opus|oga|mp3|m4a|wav|flac|aac|vtt)$/i;
const TRAILING_ANCHOR = /\s\^[a-z0-9-]+\s*$/;

// A vault path: no address scheme, not absolute, no ".." segment.
function insideVault(path) {
  return path !== '' && !/^[A-Za-z][A-Za-z0-9+.-]*:/.test(path) && !path.startsWith('/') &&
    !path.split('/').includes('..');
}

// What a line embeds on its own: {kind: 'note', target, anchor} (anchor without its "^", or null),
// {kind: 'image', path}, or null. A block anchor may follow the embed.
export function embedOfLine(lineText) {
  const text = lineText.replace(TRAILING_ANCHOR, '').trim();
  const wiki = /^!\[\[([^\]]*)\]\]$/.exec(text);
  if (wiki) {
    const inner = wiki[1];
    const beforePipe = inner.split('|')[0];
    const hash = beforePipe.indexOf('#');
    const target = (hash < 0 ? beforePipe : beforePipe.slice(0, hash)).trim();
    const fragment = hash < 0 ? '' : beforePipe.slice(hash + 1);
    const anchor = /^\^[a-z0-9]+$/.test(fragment) ? fragment.slice(1) : null;
    if (IMAGE.test(target)) return anchor === null && insideVault(target) ? { kind: 'image', path: target } : null;
    if (MEDIA.test(target)) return null;
    if (target === '' && anchor === null) return null;
    return { kind: 'note', target, anchor };
  }
  const md = /^!\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)$/.exec(text);
  if (md) {
    let path;
    try {
      path = decodeURIComponent(md[1]);
    } catch (_) {
      return null;
    }
    return IMAGE.test(path) && insideVault(path) ? { kind: 'image', path } : null;
  }
  return null;
}

const REASONS = {
  unresolved_page: 'The embedded note does not exist.',
  unresolved_anchor: 'The embedded block is not in that note.',
  cycle: 'This embed would show itself again, so it is not shown.',
  depth: 'Embeds nested this deep are not shown.',
  budget: 'The embedded note is too long to show here.',
};

// The plain words for a resolution that shows nothing, or null when it has rows.
export function embedReason(kind) {
  if (kind === 'rows') return null;
  return REASONS[kind] || `The embed cannot be shown (${kind}).`;
}

// A line without its quote marks, list or task marker and heading marks.
function lineCore(line) {
  return line
    .replace(/^\s*(?:>\s?)*/, '')
    .replace(/^(?:[-*+]|\d+[.)])\s+/, '')
    .replace(/^\[[ xX]\]\s+/, '')
    .replace(/^#{1,6}\s+/, '')
    .trim();
}

// The index of the block (of the core's `list_page_blocks`, [{seq, content}]) whose text holds the
// caret's line: the n-th such block for the n-th such line of the note. Null for a blank line or
// one no block holds (a fence line, a table border).
export function blockIndexAt(blocks, docLines, lineIndex) {
  const core = lineCore(docLines[lineIndex] ?? '');
  if (core === '') return null;
  let nth = 0;
  for (let i = 0; i < lineIndex; i++) if (lineCore(docLines[i]) === core) nth++;
  const holders = blocks.filter((b) => b.content.split('\n').some((l) => lineCore(l) === core));
  const block = holders[Math.min(nth, holders.length - 1)];
  return block ? block.seq : null;
}

// The link to a block of a note: "[[Folder/Note#^id]]".
export function blockLinkText(relPath, anchor) {
  return `[[${relPath.replace(/\.md$/i, '')}#^${anchor}]]`;
}
