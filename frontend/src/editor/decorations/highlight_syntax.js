// "==text==" as a node of the Markdown syntax tree (Highlight, with HighlightMark delimiters), read
// the way the parser reads "~~text~~".
import { tags } from '@lezer/highlight';

const Punctuation = /[\p{S}\p{P}]/u;
const HighlightDelim = { resolve: 'Highlight', mark: 'HighlightMark' };

export const Highlight = {
  defineNodes: [
    { name: 'Highlight', style: { 'Highlight/...': tags.special(tags.content) } },
    { name: 'HighlightMark', style: tags.processingInstruction },
  ],
  parseInline: [{
    name: 'Highlight',
    parse(cx, next, pos) {
      if (next !== 61 /* = */ || cx.char(pos + 1) !== 61 || cx.char(pos + 2) === 61) return -1;
      const before = cx.slice(pos - 1, pos);
      const after = cx.slice(pos + 2, pos + 3);
      const sBefore = /\s|^$/.test(before);
      const sAfter = /\s|^$/.test(after);
      const pBefore = Punctuation.test(before);
      const pAfter = Punctuation.test(after);
      return cx.addDelimiter(HighlightDelim, pos, pos + 2,
        !sAfter && (!pAfter || sBefore || pBefore), !sBefore && (!pBefore || sAfter || pAfter));
    },
    after: 'Emphasis',
  }],
};
