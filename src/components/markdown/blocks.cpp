/*
 * Walks the text line by line with a stack of open containers and at most one open leaf, and
 * records the byte range of a multi-line construct when its leaf or footnote closes. Each line
 * first continues the containers it matches, then extends the open leaf, starts new blocks, or
 * falls through as paragraph text. Columns and bytes are tracked separately, because a tab can be
 * split between a container's indentation and the content after it. Containers that a line fails
 * to match stay open until it is known whether the line lazily continues their paragraph. Events
 * are produced in closing order, so they are sorted by start at the end.
 */
#include "components/markdown/blocks.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "components/markdown/byte_search.hpp"
#include "components/markdown/frontmatter.hpp"
#include "components/markdown/math.hpp"
#include "components/markdown/table.hpp"

namespace tovel::markdown {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix must already be lower case, since only the text's side is folded. The position must
// not exceed the size of s, or the unsigned subtraction wraps.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

// The needle must be lower case and not empty, because its first byte is read as a quick filter
// before the full comparison.
bool contains_ci(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (lower(s[i]) == needle[0] && starts_with_ci(s, i, needle)) return true;
  }
  return false;
}

// Byte offsets into the whole text. For "ab\r\n" at offset 0 they are start 0, end 2, next 4; a
// last line without a line feed has end and next both at the text's size.
struct Line {
  std::size_t start;
  std::size_t end;   // content end, without LF or CR LF
  std::size_t next;  // start of the next line
};

// A position inside a line, in bytes and in columns. While a tab is partly used, pos stays on it
// and col already includes partial, so the tab itself began at col - partial.
struct Cursor {
  std::size_t pos = 0;
  std::size_t col = 0;
  std::size_t partial = 0;  // columns already taken from the tab at pos
};

struct Peek {
  std::size_t indent;  // columns of spaces and tabs from the cursor
  std::size_t first;   // first byte that is not a space or tab
  bool blank;
};

enum class ContainerKind : std::uint8_t { Quote, Item, Footnote };

struct Container {
  ContainerKind kind;
  // Relative to the column where the enclosing prefixes end, not to the line start. It stays 0 for
  // quotes, which are matched by their marker instead.
  std::size_t indent = 0;  // columns a continuation line needs after the enclosing prefixes
  // Lets an item survive a blank line: without a child, a blank line too short for its indentation
  // ends it.
  bool has_child = false;
  std::size_t start = 0;
  // Starts as the end of the opening line and is moved by touch_footnotes, so trailing blank lines
  // stay outside the definition's range.
  std::size_t last_end = 0;  // end of its last line with content (footnotes)
};

enum class LeafKind : std::uint8_t { None, Paragraph, Fenced, Indented, Html, Table };

// The one open leaf; it belongs to the innermost open container. Fields other than kind and
// segments keep old values after close_leaf, so a new leaf must start with reset_leaf.
struct Leaf {
  LeafKind kind = LeafKind::None;
  std::size_t start = 0;
  std::size_t end = 0;
  char fence_char = 0;
  std::size_t fence_len = 0;
  int html_type = 0;
  // The content of the paragraph's latest line, which becomes the header row if the next line
  // proves to be a table delimiter.
  std::size_t header_start = 0, header_end = 0;
  bool has_double_dollar = false;  // display math opens with "$$"
  std::vector<std::pair<std::size_t, std::size_t>> segments;  // paragraph line contents
};

// Lower case, because html_start folds the name it has read before looking it up here.
constexpr std::array<std::string_view, 62> kBlockTags = {
    "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
    "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
    "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr",
    "html", "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol",
    "optgroup", "option", "p", "param", "section", "source", "summary", "table", "tbody", "td",
    "tfoot", "th", "thead", "title", "tr", "track", "ul"};

// Serves one text once: run moves the events out, and the text must outlive the scanner because it
// is held as a view.
class BlockScanner {
 public:
  explicit BlockScanner(std::string_view s) : s_(s) {}

  std::vector<BlockEvent> run() {
    std::size_t pos = scan_metadata();
    while (pos < s_.size()) {
      const std::size_t nl = next_lf(s_, pos);
      Line line;
      line.start = pos;
      if (nl == npos) {
        line.end = line.next = s_.size();
      } else {
        line.next = nl + 1;
        line.end = (nl > pos && s_[nl - 1] == '\r') ? nl - 1 : nl;
      }
      process(line);
      pos = line.next;
    }
    // The end of the text closes whatever is still open, so an unterminated fence or HTML block is
    // still emitted, up to its last line.
    close_containers_from(0);
    // A footnote definition is emitted when it closes, after the blocks inside it, although it
    // starts before them. The stable sort keeps emission order for equal starts.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const BlockEvent& a, const BlockEvent& b) { return a.start < b.start; });
    return std::move(events_);
  }

 private:
  // A "---" block at the very start, closed by a "---" or "..." line.
  std::size_t scan_metadata() {
    // Returns where the ordinary scan begins: past the closing line, or 0 when there is no
    // metadata block. Nothing is emitted before the closing line is found, so giving up leaves the
    // whole text to be read as Markdown.
    if (!s_.starts_with("---")) return 0;
    std::size_t pos = 0;
    std::size_t index = 0;
    while (pos < s_.size()) {
      const std::size_t nl = s_.find('\n', pos);
      const std::size_t next = nl == npos ? s_.size() : nl + 1;
      const std::string_view line = s_.substr(pos, next - pos);
      if (index == 0) {
        for (std::size_t i = 3; i < line.size(); ++i) {
          // The opening line may carry nothing but whitespace after its three dashes.
          if (!is_ascii_ws(line[i])) return 0;
        }
      } else if (index == 1) {
        // A blank line or a fence directly below the opener means this is no metadata block, so
        // the opener is left to the ordinary rules.
        if (front_matter_fence(line) || is_blank_line(line)) return 0;
      } else if (front_matter_fence(line)) {
        events_.push_back({BlockEventKind::Metadata, 0, next});
        return next;
      }
      ++index;
      pos = next;
    }
    return 0;
  }

  // Measures the indentation without moving the cursor; to_first or advance_cols then commits it.
  Peek peek(const Cursor& c, const Line& l) const {
    std::size_t cols = 0, col = c.col, i = c.pos;
    if (c.partial > 0) {
      // Tab stops are four columns apart, so the width counts from where the tab began. A tab
      // beginning at column 2 is 2 wide; with one column used, col is 3 and 1 column remains.
      const std::size_t w = 4 - ((c.col - c.partial) % 4);
      cols += w - c.partial;
      col += w - c.partial;
      ++i;
    }
    while (i < l.end && is_space_tab(s_[i])) {
      const std::size_t w = s_[i] == ' ' ? 1 : 4 - col % 4;
      cols += w;
      col += w;
      ++i;
    }
    return {cols, i, i >= l.end};
  }

  // The peek must come from this same cursor position, as its indent is added to the current
  // column.
  static void to_first(Cursor& c, const Peek& p) {
    c.col += p.indent;
    c.pos = p.first;
    c.partial = 0;
  }

  // Stops early at a non-blank byte or at the line's end, so fewer than n columns may be taken.
  void advance_cols(Cursor& c, const Line& l, std::size_t n) const {
    while (n > 0 && c.pos < l.end) {
      const char ch = s_[c.pos];
      if (ch == ' ') {
        ++c.pos, ++c.col, --n;
      } else if (ch == '\t') {
        const std::size_t w = 4 - ((c.col - c.partial) % 4);
        const std::size_t rem = w - c.partial;
        if (rem <= n) {
          n -= rem;
          c.col += rem;
          ++c.pos;
          c.partial = 0;
        } else {
          // The tab is wider than what is wanted, so the cursor stays on it. Taking 1 column from
          // a tab at column 0 leaves partial 1 and col 1, and the next peek still sees 3 columns.
          c.partial += n;
          c.col += n;
          n = 0;
        }
      } else {
        break;
      }
    }
  }

  // Call it after unmatched containers are closed and before a new one is pushed; otherwise the
  // wrong container is marked as the parent.
  void mark_child() {
    if (!containers_.empty()) containers_.back().has_child = true;
  }

  void emit(BlockEventKind kind, std::size_t start, std::size_t end) { events_.push_back({kind, start, end}); }

  // Paragraphs give no event of their own, just the display math inside them. Calling this with no
  // open leaf does nothing, so callers need not check.
  void close_leaf() {
    switch (leaf_.kind) {
      case LeafKind::None: break;
      case LeafKind::Paragraph: scan_paragraph_math(); break;
      case LeafKind::Fenced: emit(BlockEventKind::FencedCode, leaf_.start, leaf_.end); break;
      case LeafKind::Indented: emit(BlockEventKind::IndentedCode, leaf_.start, leaf_.end); break;
      case LeafKind::Html: emit(BlockEventKind::Html, leaf_.start, leaf_.end); break;
      case LeafKind::Table: emit(BlockEventKind::Table, leaf_.start, leaf_.end); break;
    }
    leaf_.kind = LeafKind::None;
    leaf_.segments.clear();
  }

  // A fresh leaf that keeps the segment list's buffer: most paragraphs would allocate one.
  void reset_leaf() {
    auto segments = std::move(leaf_.segments);
    segments.clear();
    leaf_ = Leaf{};
    leaf_.segments = std::move(segments);
  }

  // Keeps the outermost level containers. The leaf goes first because it lies in the innermost
  // one, and the rest are popped from the inside out.
  void close_containers_from(std::size_t level) {
    close_leaf();
    while (containers_.size() > level) {
      const Container& c = containers_.back();
      if (c.kind == ContainerKind::Footnote) emit(BlockEventKind::FootnoteDefinition, c.start, c.last_end);
      containers_.pop_back();
    }
  }

  void scan_paragraph_math() {
    // Only display math is taken, and it opens with "$$", which cannot straddle two segments
    // (each ends with its line feed): a paragraph without one has none.
    if (!leaf_.has_double_dollar) return;
    // The segments leave out container prefixes, so math running over several quoted lines is
    // scanned without the ">" marks between them.
    std::string& joined = joined_;
    std::vector<std::size_t>& offsets = offsets_;  // virtual start of each segment
    joined.clear();
    offsets.clear();
    for (const auto& [a, b] : leaf_.segments) {
      offsets.push_back(joined.size());
      joined.append(s_.substr(a, b - a));
    }
    auto to_source = [&](std::size_t v) {
      // Finds the last segment starting at or before v. With segments at source 2 to 6 and 8 to
      // 12, the offsets are 0 and 4, so virtual 5 maps to 8 + (5 - 4) = 9.
      const auto it = std::upper_bound(offsets.begin(), offsets.end(), v);
      const std::size_t k = static_cast<std::size_t>(it - offsets.begin()) - 1;
      return leaf_.segments[k].first + (v - offsets[k]);
    };
    for (const auto& m : scan_dollar_math(joined)) {
      // The end is mapped through its last byte. In a paragraph with offsets 0 and 4, an end of 4
      // would map into the second segment, beyond that line's prefix, while byte 3 plus one stays
      // at the end of the first.
      if (m.display) emit(BlockEventKind::DisplayMath, to_source(m.start), to_source(m.end - 1) + 1);
    }
  }

  void add_paragraph_line(std::size_t first, const Line& l) {
    leaf_.header_start = first;
    leaf_.header_end = l.end;
    // The segment keeps the line feed, so joined lines stay separated; header_end leaves it out
    // because the table splitter wants the row's content.
    leaf_.segments.emplace_back(first, l.next);
    leaf_.end = l.next;
    if (!leaf_.has_double_dollar && s_.substr(first, l.next - first).find("$$") != npos) leaf_.has_double_dollar = true;
  }

  // --- recognisers (at the first non-space byte f of a line that is not indented) ---

  bool atx_heading(std::size_t f, const Line& l) const {
    std::size_t i = f;
    while (i < l.end && s_[i] == '#') ++i;
    const std::size_t n = i - f;
    // One to six marks followed by a blank or the line's end: "#tag" and a run of seven are
    // paragraph text.
    return n >= 1 && n <= 6 && (i == l.end || is_space_tab(s_[i]));
  }

  bool fence_open(std::size_t f, const Line& l, char& ch, std::size_t& len) const {
    const char c = s_[f];
    if (c != '`' && c != '~') return false;
    std::size_t i = f;
    while (i < l.end && s_[i] == c) ++i;
    if (i - f < 3) return false;
    // A backtick later on the line makes this inline code, as in "```a```". Tilde fences have no
    // such limit. The outputs are written on success only.
    if (c == '`' && s_.substr(i, l.end - i).find('`') != npos) return false;
    ch = c;
    len = i - f;
    return true;
  }

  // The closer uses the opener's character, is at least as long, and has nothing but blanks after
  // it: three backticks do not close a fence of four.
  bool fence_close(std::size_t f, const Line& l) const {
    std::size_t i = f;
    while (i < l.end && s_[i] == leaf_.fence_char) ++i;
    if (i - f < leaf_.fence_len) return false;
    while (i < l.end && is_space_tab(s_[i])) ++i;
    return i == l.end;
  }

  // Blanks may stand between the marks, so "- - -" counts three and passes. It would also read as
  // a list item, which is why process tries this first.
  bool thematic_break(std::size_t f, const Line& l) const {
    const char m = s_[f];
    if (m != '*' && m != '-' && m != '_') return false;
    std::size_t count = 0;
    for (std::size_t i = f; i < l.end; ++i) {
      if (s_[i] == m) {
        ++count;
      } else if (!is_space_tab(s_[i])) {
        return false;
      }
    }
    return count >= 3;
  }

  // One mark is enough, but the run may not be broken: "- -" is no underline.
  bool setext_underline(std::size_t f, const Line& l) const {
    const char m = s_[f];
    if (m != '=' && m != '-') return false;
    std::size_t i = f;
    while (i < l.end && s_[i] == m) ++i;
    while (i < l.end && is_space_tab(s_[i])) ++i;
    return i == l.end;
  }

  // Footnote definition opener "[^label]:"; returns the position after the colon.
  std::size_t footnote_open(std::size_t f, const Line& l) const {
    if (f + 1 >= l.end || s_[f] != '[' || s_[f + 1] != '^') return npos;
    std::size_t i = f + 2;
    while (i < l.end && i - f < 1000) {
      const char c = s_[i];
      if (c == '\\') {
        // An escaped byte is skipped unread, so "\]" does not end the label. This can step past
        // the line's end, which the bounds test after the loop catches.
        i += 2;
        continue;
      }
      if (c == ']') break;
      if (is_ascii_ws(c) || c == '[') return npos;
      ++i;
    }
    // An empty label is refused by i == f + 2. For "[^a]:" at 0, the bracket is at 3 and the colon
    // at 4, giving 5.
    if (i >= l.end || s_[i] != ']' || i == f + 2 || i + 1 >= l.end || s_[i + 1] != ':') return npos;
    return i + 2;
  }

  // Kinds 6 and 7 have no end marker and reach the default; process ends them at a blank line.
  bool html_end_in(std::string_view rest, int type) const {
    switch (type) {
      case 1:
        return contains_ci(rest, "</script>") || contains_ci(rest, "</pre>") || contains_ci(rest, "</style>") ||
               contains_ci(rest, "</textarea>");
      case 2: return rest.find("-->") != npos;
      case 3: return rest.find("?>") != npos;
      case 4: return rest.find('>') != npos;
      case 5: return rest.find("]]>") != npos;
      default: return false;
    }
  }

  // Reads a tag name at i; returns its end or npos.
  std::size_t tag_name(std::size_t i, std::size_t end) const {
    if (i >= end || !is_ascii_alpha(s_[i])) return npos;
    ++i;
    while (i < end && (is_ascii_alpha(s_[i]) || is_ascii_digit(s_[i]) || s_[i] == '-')) ++i;
    return i;
  }

  // A complete open or closing tag at f followed only by spaces and tabs.
  bool complete_tag_line(std::size_t f, std::size_t end) const {
    std::size_t i = f + 1;
    if (i < end && s_[i] == '/') {
      i = tag_name(i + 1, end);
      if (i == npos) return false;
      while (i < end && is_space_tab(s_[i])) ++i;
      if (i >= end || s_[i] != '>') return false;
      ++i;
    } else {
      i = tag_name(i, end);
      if (i == npos) return false;
      while (true) {
        std::size_t j = i;
        while (j < end && is_space_tab(s_[j])) ++j;
        // An attribute needs a blank before it. Without one, or at the line's end, the attribute
        // list is over and the tag's closing is checked below.
        if (j == i || j >= end) break;
        const char c = s_[j];
        if (!(is_ascii_alpha(c) || c == '_' || c == ':')) break;
        ++j;
        while (j < end && (is_ascii_alpha(s_[j]) || is_ascii_digit(s_[j]) || s_[j] == '_' || s_[j] == '.' ||
                           s_[j] == ':' || s_[j] == '-')) {
          ++j;
        }
        std::size_t k = j;
        while (k < end && is_space_tab(s_[k])) ++k;
        // The lookahead for "=" uses its own index. If there is none, the blanks it passed are not
        // consumed and can separate the next attribute.
        if (k < end && s_[k] == '=') {
          ++k;
          while (k < end && is_space_tab(s_[k])) ++k;
          if (k >= end) return false;
          if (s_[k] == '"' || s_[k] == '\'') {
            const char q = s_[k];
            const std::size_t close = s_.find(q, k + 1);
            // The closing quote must be on the same line, since the search itself runs through the
            // whole text.
            if (close == npos || close >= end) return false;
            k = close + 1;
          } else {
            const std::size_t v = k;
            while (k < end && !is_ascii_ws(s_[k]) && s_[k] != '"' && s_[k] != '\'' && s_[k] != '=' &&
                   s_[k] != '<' && s_[k] != '>' && s_[k] != '`') {
              ++k;
            }
            if (k == v) return false;
          }
          j = k;
        }
        i = j;
      }
      while (i < end && is_space_tab(s_[i])) ++i;
      if (i < end && s_[i] == '/') ++i;
      if (i >= end || s_[i] != '>') return false;
      ++i;
    }
    while (i < end && is_space_tab(s_[i])) ++i;
    // Text after the tag disqualifies the line: <a href="x"> passes, but the same tag followed by
    // a word does not.
    return i == end;
  }

  // Returns the HTML block kind from 1 to 7, or 0 for none. The kind decides how the block ends.
  int html_start(std::size_t f, const Line& l, bool paragraph_open) const {
    if (s_[f] != '<') return 0;
    // Keeps longer names from matching: "<prefix" begins with "<pre", but the next byte is no
    // boundary.
    auto boundary = [&](std::size_t i) { return i >= l.end || is_space_tab(s_[i]) || s_[i] == '>'; };
    for (std::string_view t : {"<script", "<pre", "<style", "<textarea"}) {
      if (starts_with_ci(s_, f, t) && boundary(f + t.size())) return 1;
    }
    if (s_.substr(f).starts_with("<!--")) return 2;
    if (s_.substr(f).starts_with("<?")) return 3;
    if (s_.substr(f).starts_with("<![CDATA[")) return 5;
    if (f + 2 < l.end && s_[f + 1] == '!' && is_ascii_alpha(s_[f + 2])) return 4;
    std::size_t i = f + 1;
    if (i < l.end && s_[i] == '/') ++i;
    const std::size_t name_end = tag_name(i, l.end);
    if (name_end != npos) {
      std::string name;
      for (std::size_t k = i; k < name_end; ++k) name.push_back(lower(s_[k]));
      if (std::find(kBlockTags.begin(), kBlockTags.end(), name) != kBlockTags.end()) {
        if (name_end >= l.end || is_space_tab(s_[name_end]) || s_[name_end] == '>' ||
            s_.substr(name_end, 2) == "/>") {
          return 6;
        }
      }
    }
    // Any other complete tag alone on its line counts, except within a paragraph, where it stays
    // inline.
    if (!paragraph_open && complete_tag_line(f, l.end)) return 7;
    return 0;
  }

  // A delimiter row matching the cell count of the paragraph's last line.
  bool table_delimiter(std::size_t f, const Line& l) const {
    // Most paragraph lines hold no pipe at all: no row to split then.
    if (f >= l.end || s_.substr(f, l.end - f).find('|') == npos) return false;
    const auto delim = split_table_row(s_, f, l.end, 0);
    // A line whose pipes are all escaped passes the quick search above but is no delimiter row.
    if (unescaped_pipe_positions(s_, f, l.end).empty()) return false;
    if (!parse_alignment_row(s_, delim.cells)) return false;
    const auto head = split_table_row(s_, leaf_.header_start, leaf_.header_end, 0);
    // The counts must agree exactly: two delimiter cells below a three-cell line leave both lines
    // in the paragraph.
    return head.cells.size() == delim.cells.size();
  }

  // --- the line ---

  void process(const Line& l) {
    Cursor cur{l.start, 0, 0};
    std::size_t matched = 0;
    // After the loop, matched is the number of outer containers this line continues. The others
    // are not closed yet, because the line may be a lazy continuation.
    for (; matched < containers_.size(); ++matched) {
      Container& c = containers_[matched];
      const Peek p = peek(cur, l);
      if (c.kind == ContainerKind::Quote) {
        if (p.indent > 3 || p.blank || s_[p.first] != '>') break;
        to_first(cur, p);
        ++cur.pos;
        ++cur.col;
        // One column after ">" belongs to the marker. With a tab at column 1, which is 3 wide, 1
        // column is taken and 2 remain as content indentation.
        if (cur.pos < l.end && is_space_tab(s_[cur.pos])) advance_cols(cur, l, 1);
      } else {
        if (p.indent >= c.indent) {
          advance_cols(cur, l, c.indent);
        } else if (p.blank && (c.kind == ContainerKind::Footnote || c.has_child)) {
          // An item that began with a blank line ends at a second one.
          to_first(cur, p);
        } else {
          break;
        }
      }
    }
    bool all_matched = matched == containers_.size();

    // Inside a fence no other block is recognised; the line either closes it or extends it.
    if (all_matched && leaf_.kind == LeafKind::Fenced) {
      const Peek p = peek(cur, l);
      if (p.indent < 4 && !p.blank && fence_close(p.first, l)) {
        leaf_.end = l.next;
        close_leaf();
      } else {
        leaf_.end = l.next;
      }
      touch_footnotes(l, !p.blank);
      return;
    }
    if (all_matched && leaf_.kind == LeafKind::Html) {
      const Peek p = peek(cur, l);
      // The blank line is left out of the block and goes on to the general handling below.
      if ((leaf_.html_type == 6 || leaf_.html_type == 7) && p.blank) {
        close_leaf();
      } else {
        leaf_.end = l.next;
        if (html_end_in(s_.substr(cur.pos, l.end - cur.pos), leaf_.html_type)) close_leaf();
        touch_footnotes(l, !p.blank);
        return;
      }
    }
    if (all_matched && leaf_.kind == LeafKind::Indented) {
      const Peek p = peek(cur, l);
      // A blank line neither extends nor closes indented code. A later indented line moves the end
      // past it, so inner blanks are covered and trailing ones are not.
      if (p.blank) return;
      if (p.indent >= 4) {
        leaf_.end = l.next;
        touch_footnotes(l, true);
        return;
      }
      close_leaf();
    }
    // Only paragraphs can be continued lazily, so with another leaf, or none, the unmatched
    // containers are closed at once.
    if (!all_matched && leaf_.kind != LeafKind::Paragraph) {
      close_containers_from(matched);
      all_matched = true;
    }

    bool closed_unmatched = all_matched;
    // Deferred until a block really starts. After "> a", a line "b" joins the quoted paragraph,
    // while "- b" closes the quote first.
    auto close_unmatched = [&] {
      if (!closed_unmatched) {
        close_containers_from(matched);
        closed_unmatched = true;
      }
    };
    bool opened_container = false;
    bool consumed = false;

    // A container opens and the loop looks again at the rest of the line; a leaf ends it. "> - #
    // a" passes through quote, item and heading in three turns.
    while (true) {
      const Peek p = peek(cur, l);
      if (p.blank) break;
      const std::size_t f = p.first;
      const char ch = s_[f];
      const bool indented = p.indent >= 4;
      // Only a paragraph in the innermost matched container is interrupted (or underlined);
      // a paragraph left open behind unmatched containers may only take lazy lines, which
      // is why indented code never starts while any paragraph is open.
      const bool para = all_matched && !opened_container && leaf_.kind == LeafKind::Paragraph;
      if (indented) {
        // Indented text below an open paragraph continues it.
        if (leaf_.kind == LeafKind::Paragraph) break;
        close_unmatched();
        close_leaf();
        advance_cols(cur, l, 4);
        mark_child();
        reset_leaf();
        leaf_.kind = LeafKind::Indented;
        // If the fourth column falls within a tab, the start is that tab's own byte.
        leaf_.start = cur.pos;
        leaf_.end = l.next;
        consumed = true;
        break;
      }
      if (ch == '>') {
        close_unmatched();
        close_leaf();
        mark_child();
        containers_.push_back({ContainerKind::Quote, 0, false, f, l.next});
        to_first(cur, p);
        ++cur.pos;
        ++cur.col;
        if (cur.pos < l.end && is_space_tab(s_[cur.pos])) advance_cols(cur, l, 1);
        opened_container = true;
        continue;
      }
      if (!para) {
        const std::size_t after = footnote_open(f, l);
        if (after != npos) {
          close_unmatched();
          close_leaf();
          mark_child();
          containers_.push_back({ContainerKind::Footnote, 4, false, f, l.next});
          // The indentation is counted in columns and the label as one column per byte, so that
          // later tabs measure from the right place.
          cur.col += p.indent + (after - f);
          cur.pos = after;
          cur.partial = 0;
          opened_container = true;
          continue;
        }
      }
      // Headings give no event, but they must be recognised here to end a paragraph and keep the
      // line out of the next one.
      if (atx_heading(f, l)) {
        close_unmatched();
        close_leaf();
        mark_child();
        consumed = true;
        break;
      }
      char fch = 0;
      std::size_t flen = 0;
      if (fence_open(f, l, fch, flen)) {
        close_unmatched();
        close_leaf();
        mark_child();
        reset_leaf();
        leaf_.kind = LeafKind::Fenced;
        leaf_.start = f;
        leaf_.end = l.next;
        leaf_.fence_char = fch;
        leaf_.fence_len = flen;
        consumed = true;
        break;
      }
      if (const int type = html_start(f, l, para)) {
        close_unmatched();
        close_leaf();
        mark_child();
        reset_leaf();
        leaf_.kind = LeafKind::Html;
        leaf_.html_type = type;
        leaf_.start = f;
        leaf_.end = l.next;
        // The end marker may be on the opening line, as in "<!-- x -->"; the block is then
        // complete.
        if (html_end_in(s_.substr(f, l.end - f), type)) close_leaf();
        consumed = true;
        break;
      }
      if (para) {
        // Tried before the thematic break and the list item, because "---" or "-" directly below a
        // paragraph underlines it.
        if (setext_underline(f, l)) {
          close_leaf();
          consumed = true;
          break;
        }
        if (table_delimiter(f, l)) {
          // The paragraph's last line becomes the header; the lines before it stay a paragraph.
          const std::size_t header = leaf_.header_start;
          // Drops the header line before the paragraph closes, so the math scan does not see the
          // table's header.
          leaf_.segments.pop_back();
          if (leaf_.segments.empty()) {
            leaf_.kind = LeafKind::None;
          } else {
            close_leaf();
          }
          reset_leaf();
          leaf_.kind = LeafKind::Table;
          leaf_.start = header;
          leaf_.end = l.next;
          consumed = true;
          break;
        }
      }
      // The rule's range ends at the content end, without the line feed, unlike the code, HTML and
      // table leaves.
      if (thematic_break(f, l)) {
        close_unmatched();
        close_leaf();
        mark_child();
        emit(BlockEventKind::Rule, f, l.end);
        consumed = true;
        break;
      }
      if (open_list_item(cur, l, p, para, close_unmatched)) {
        opened_container = true;
        continue;
      }
      break;
    }

    // Measured again, since opening containers may have moved the cursor.
    const Peek p = peek(cur, l);
    if (consumed) {
      touch_footnotes(l, true);
      return;
    }
    // Still unclosed means that no block started on this line, so it joins the paragraph and the
    // unmatched containers stay open.
    if (!closed_unmatched && leaf_.kind == LeafKind::Paragraph && !p.blank) {
      add_paragraph_line(p.first, l);  // lazy continuation
      touch_footnotes(l, true);
      return;
    }
    close_unmatched();
    if (p.blank) {
      if (leaf_.kind == LeafKind::Paragraph || leaf_.kind == LeafKind::Table) close_leaf();
      // A line that opened a container counts as content even if nothing follows the marker.
      touch_footnotes(l, opened_container);
      return;
    }
    touch_footnotes(l, true);
    // A row needs no pipe: any non-blank line that starts no other block extends the table.
    if (!opened_container && leaf_.kind == LeafKind::Table) {
      leaf_.end = l.next;
      return;
    }
    if (!opened_container && leaf_.kind == LeafKind::Paragraph) {
      add_paragraph_line(p.first, l);
      return;
    }
    close_leaf();
    mark_child();
    reset_leaf();
    leaf_.kind = LeafKind::Paragraph;
    leaf_.start = p.first;
    add_paragraph_line(p.first, l);
  }

  template <typename CloseUnmatched>
  bool open_list_item(Cursor& cur, const Line& l, const Peek& p, bool para, CloseUnmatched& close_unmatched) {
    // State changes begin only after the tests have passed, so a false return leaves the cursor,
    // containers and leaf as they were.
    const std::size_t f = p.first;
    std::size_t i = f;
    bool ordered = false;
    std::uint64_t number = 0;
    if (s_[f] == '-' || s_[f] == '+' || s_[f] == '*') {
      i = f + 1;
    } else {
      while (i < l.end && is_ascii_digit(s_[i]) && i - f < 10) number = number * 10 + static_cast<std::uint64_t>(s_[i++] - '0');
      // Up to ten digits are read so that a tenth can be noticed and refused; nine is the longest
      // number accepted.
      if (i == f || i - f > 9 || i >= l.end || (s_[i] != '.' && s_[i] != ')')) return false;
      ordered = true;
      ++i;
    }
    // The marker needs a blank or the line's end after it, so "-a" and "1.5" start no item.
    if (i < l.end && !is_space_tab(s_[i])) return false;
    Cursor after{i, cur.col + p.indent + (i - f), 0};
    const Peek rest = peek(after, l);
    // To interrupt a paragraph an item must have content and, if ordered, start at 1. A wrapped
    // line beginning "14. " therefore stays text.
    if (para && (rest.blank || (ordered && number != 1))) return false;
    close_unmatched();
    close_leaf();
    mark_child();
    const std::size_t marker_col = after.col;
    std::size_t content_col = 0;
    if (rest.blank) {
      content_col = marker_col + 1;
      to_first(after, rest);
    } else if (rest.indent >= 5) {
      content_col = marker_col + 1;
      advance_cols(after, l, 1);
    } else {
      content_col = marker_col + rest.indent;
      to_first(after, rest);
    }
    // Must run before cur is replaced, as the indent is relative to the old column. For "  - a"
    // from column 0, the marker ends at 3 and the content is at 4, so continuation lines need 4
    // columns.
    containers_.push_back({ContainerKind::Item, content_col - cur.col, false, f, l.next});
    cur = after;
    return true;
  }

  // Extends every open footnote, outer ones included, since a line inside a nested block also
  // belongs to the definitions around it.
  void touch_footnotes(const Line& l, bool has_content) {
    if (!has_content) return;
    for (auto& c : containers_) {
      if (c.kind == ContainerKind::Footnote) c.last_end = l.next;
    }
  }

  std::string_view s_;
  // Outermost first; the back is the parent of the open leaf.
  std::vector<Container> containers_;
  Leaf leaf_;
  std::vector<BlockEvent> events_;
  // A paragraph's lines joined for the math scan, kept for their buffers.
  std::string joined_;
  std::vector<std::size_t> offsets_;
};

}  // namespace

std::vector<BlockEvent> scan_block_events(std::string_view text) { return BlockScanner(text).run(); }

}  // namespace tovel::markdown
