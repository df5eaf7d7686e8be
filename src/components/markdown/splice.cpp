/*
 * Turns edited blocks back into note text. A block's marker, the bytes around its text, comes from
 * its memo or is built fresh, and close_code_text then runs over the block. splice_blocks moves
 * the document's blocks through a cursor while it applies a list of edits, and adds newlines where
 * a block would otherwise run into the next. separate_tables is a step of its own that
 * splice_blocks does not call: it parses rendered parts of the document again and adds blank lines
 * where a table and its neighbour would be read differently than the block list says.
 */
#include "components/markdown/splice.hpp"

#include <algorithm>

#include "components/markdown/depths.hpp"
#include "components/markdown/lines.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

namespace {

std::string_view newline(bool crlf) { return crlf ? "\r\n" : "\n"; }

// The longest backtick run in the text that could close a fence: a line of at most three
// spaces, the run, then only spaces and tabs.
std::size_t longest_closing_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Without this, the CR of a CRLF line would stop the scan before line.size() and the run would
    // not count.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    const std::size_t run_start = i;
    while (i < line.size() && line[i] == '`') ++i;
    const std::size_t run = i - run_start;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Reaching the end of the line means only blanks followed the run: "  ````  " counts 4, while
    // "```cpp" counts nothing because it cannot close a fence.
    if (run > 0 && i == line.size()) longest = std::max(longest, run);
  }
  return longest;
}

bool is_blank_unicode(std::string_view s) { return unicode::trim_white_space(s).empty(); }

// If the block has no final newline, the first one added only ends its last line and the second
// makes the empty line. Both go into the suffix, so the block's text stays as it is.
void add_blank_line_after(ParsedBlock& b, bool crlf) {
  if (!ends_with_newline(b)) b.suffix += newline(crlf);
  b.suffix += newline(crlf);
}

bool is_table_block(const ParsedBlock& b) { return b.block.layout_kind(false) == LayoutKind::Table; }

// A parsed block whose bytes are still those of its source span.
bool pristine(const Document& doc, const ParsedBlock& b) {
  // A block without a span has no source bytes to match, and a span that runs past the source
  // cannot match either.
  if (!b.span || b.span->second > doc.source.size()) return false;
  return render_block(b) == std::string_view(doc.source).substr(b.span->first, b.span->second - b.span->first);
}

// Two pristine blocks that were read next to each other: the parse of the note already
// decided how they stand to each other.
bool pristine_neighbours(const Document& doc, const ParsedBlock& first, const ParsedBlock& second) {
  // The spans must touch, so two blocks that met only because one between them was removed do not
  // qualify. This cheap test runs before the two renderings.
  return first.span && second.span && first.span->second == second.span->first && pristine(doc, first) &&
         pristine(doc, second);
}

std::string render_range(const Document& doc, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) out += render_block(doc.blocks[k]);
  return out;
}

}  // namespace

void push_indentation(std::string& out, bool use_spaces, std::uint8_t indent_width, std::uint64_t depth) {
  if (use_spaces) {
    out.append(static_cast<std::size_t>(depth) * indent_width, ' ');
  } else {
    out.append(static_cast<std::size_t>(depth), '\t');
  }
}

Marker render_block_marker(const Block& block, bool use_spaces, std::uint8_t indent_width, bool crlf) {
  const std::string_view nl = newline(crlf);
  Marker m;
  auto ind = [&](std::string& out) { push_indentation(out, use_spaces, indent_width, block.depth); };
  switch (block.layout_kind(false)) {
    case LayoutKind::Bullet:
      ind(m.prefix);
      m.prefix += "- ";
      m.suffix = nl;
      break;
    case LayoutKind::Ordered:
      ind(m.prefix);
      m.prefix += std::to_string(block.ordinal.value_or(1));
      m.prefix += ". ";
      m.suffix = nl;
      break;
    case LayoutKind::Task:
      ind(m.prefix);
      m.prefix += "- [";
      // A task without a state gets an empty box, "- [ ] ".
      m.prefix += block.task_state ? block.task_state->box_char() : ' ';
      m.prefix += "] ";
      m.suffix = nl;
      break;
    case LayoutKind::Quote: {
      // A missing or zero depth still writes one "> ", as the line would be no quote without it;
      // depth 2 gives "> > ".
      const std::size_t depth = block.quote_depth && *block.quote_depth > 0 ? *block.quote_depth : 1;
      for (std::size_t i = 0; i < depth; ++i) m.prefix += "> ";
      m.suffix = nl;
      break;
    }
    case LayoutKind::Rule:
      m.prefix = "***";
      m.suffix = nl;
      break;
    case LayoutKind::Heading: {
      // Levels are held to 1 to 6, the range of ATX headings: a missing level becomes 1 and 9
      // becomes 6.
      const std::size_t level = std::clamp<std::size_t>(block.heading_level.value_or(1), 1, 6);
      m.prefix.assign(level, '#');
      m.prefix += ' ';
      m.suffix = nl;
      break;
    }
    case LayoutKind::Paragraph:
      m.suffix = nl;
      break;
    case LayoutKind::Code: {
      // A fence longer than any backtick line inside the code keeps that line from closing it.
      const std::string fence(std::max<std::size_t>(3, longest_closing_run(block.text) + 1), '`');
      // Code with a line of four backticks gets a fence of five, code without any gets three. The
      // suffix starts with the fence itself and not with a line break, so splice_blocks and
      // renders_same_as call close_code_text once the marker is set.
      ind(m.prefix);
      m.prefix += fence;
      if (block.lang) m.prefix += *block.lang;
      m.prefix += nl;
      ind(m.suffix);
      m.suffix += fence;
      m.suffix += nl;
      break;
    }
    case LayoutKind::Table:
      // A table gets no suffix; on an insert, splice_blocks adds the newline itself when another
      // block follows.
      if (block.depth > 0) ind(m.prefix);
      break;
    case LayoutKind::FrontMatter:
    case LayoutKind::Raw:
      break;
  }
  return m;
}

// The fresh marker is rendered in one fixed style (two spaces, LF) before it is compared with the
// memo, so a mismatch comes from the block and not from the note's style. With a memo of source "*
// " and canonical "- ", a bullet keeps its "* " until, say, depth 1 makes the canonical prefix "
// - ". A code fence also depends on the text, so a longer backtick line in the code can drop the
// source marker too.
Marker resolve_block_marker(const Block& block, bool use_spaces, std::uint8_t indent_width, bool crlf) {
  if (block.marker_memo) {
    const Marker canonical = render_block_marker(block, true, 2, false);
    if (canonical.prefix == block.marker_memo->canonical_prefix &&
        canonical.suffix == block.marker_memo->canonical_suffix) {
      return Marker{block.marker_memo->source_prefix, block.marker_memo->source_suffix};
    }
  }
  return render_block_marker(block, use_spaces, indent_width, crlf);
}

// Only this block's text is used; the edited block supplies everything that is rendered. Line
// endings are folded on both sides, so rendering with LF here makes no difference for a CRLF note.
bool Block::renders_same_as(const Block& edited) const {
  ParsedBlock pb;
  pb.block = edited;
  Marker m = resolve_block_marker(edited, true, 2, false);
  pb.prefix = std::move(m.prefix);
  pb.suffix = std::move(m.suffix);
  close_code_text(pb, false);
  return normalize_line_endings(render_block(pb)) == normalize_line_endings(text);
}

namespace {

// The document's blocks split at a cursor: the blocks before it, already final, and the rest
// of the old list. Edits at or after the cursor (the usual case: synthesis emits them in
// order) cost nothing for the blocks they skip; an edit before it joins the two parts first.
class SpliceCursor {
 public:
  // The vector's contents move into tail_, so the document's own list is empty until the cursor is
  // destroyed and must not be read in between.
  explicit SpliceCursor(std::vector<ParsedBlock>& blocks) : blocks_(blocks), tail_(std::move(blocks)) {
    blocks_.clear();
    front_.reserve(tail_.size());
  }
  // Runs on the early error returns of splice_blocks as well, which is how the edits made before a
  // failure stay in the document.
  ~SpliceCursor() { finish(); }

  std::size_t size() const { return front_.size() + (tail_.size() - next_); }

  // Puts the cursor at index i (i <= size()); the block before it is front().back().
  void seek(std::size_t i) {
    // Going back joins both parts first. With 3 blocks in front_ and 2 in the tail, seek(1) makes
    // front_ hold 5, the loop then moves nothing, and blocks 1 to 4 become the new tail. An i
    // above size() would read past tail_, so callers check the index beforehand.
    if (i < front_.size()) join();
    while (front_.size() < i) front_.push_back(std::move(tail_[next_++]));
    if (i < front_.size()) {  // after a join: move the blocks after i back into the tail
      std::vector<ParsedBlock> rest(std::make_move_iterator(front_.begin() + static_cast<std::ptrdiff_t>(i)),
                                    std::make_move_iterator(front_.end()));
      front_.resize(i);
      tail_ = std::move(rest);
      next_ = 0;
    }
  }
  std::vector<ParsedBlock>& front() { return front_; }
  // Needs a block left in the tail. The reference points into front_ and is good only until front_
  // next changes.
  ParsedBlock& take_next() {
    front_.push_back(std::move(tail_[next_++]));
    return front_.back();
  }
  // The block stays in tail_ but is dropped from the list, since size(), seek() and join() all
  // start from next_.
  void skip_next() { ++next_; }

 private:
  void join() {
    while (next_ < tail_.size()) front_.push_back(std::move(tail_[next_++]));
    tail_.clear();
    next_ = 0;
  }
  void finish() {
    join();
    blocks_ = std::move(front_);
  }

  std::vector<ParsedBlock>& blocks_;
  std::vector<ParsedBlock> front_;
  std::vector<ParsedBlock> tail_;
  std::size_t next_ = 0;
};

}  // namespace

std::expected<void, SpliceError> splice_blocks(Document& doc, const std::vector<SpliceEdit>& edits) {
  const std::string_view nl = newline(doc.crlf);
  SpliceCursor cursor(doc.blocks);
  for (const SpliceEdit& edit : edits) {
    // Taken anew for each edit, because an insert or remove shifts the indexes: after an insert at
    // 0, index 1 means the former block 0.
    const std::size_t n = cursor.size();
    switch (edit.kind) {
      case SpliceEdit::Kind::ReplaceText: {
        if (edit.index >= n) return std::unexpected(SpliceError{edit.index, n});
        cursor.seek(edit.index);
        ParsedBlock& pb = cursor.take_next();
        Block& b = pb.block;
        b.text = edit.text;
        // A list item's text can itself be a heading or a quote, as in "- # Title", so both values
        // are read again from the new text. They are reset first so that old ones do not outlive
        // it; an empty bullet keeps neither.
        if (b.kind == BlockKind::Bullet || b.kind == BlockKind::Ordered || b.kind == BlockKind::Task) {
          b.heading_level.reset();
          b.quote_depth.reset();
          if (!(b.kind == BlockKind::Bullet && b.text.empty())) {
            b.heading_level = atx_heading_level(b.text);
            if (auto q = quote_marker(b.text)) b.quote_depth = q->first;
          }
        }
        close_code_text(pb, doc.crlf);
        // The last block keeps its suffix, so a note without a final newline does not gain one.
        // Elsewhere the suffix is chosen again to fit the new text, which may have gained or lost
        // its own newline.
        if (b.kind == BlockKind::Raw && edit.index + 1 < n) {
          pb.suffix = (is_blank_unicode(b.text) || b.text.ends_with('\n')) ? std::string() : std::string(nl);
        }
        break;
      }
      case SpliceEdit::Kind::Insert: {
        // Unlike the other two kinds, an insert may use index n, which appends.
        if (edit.index > n) return std::unexpected(SpliceError{edit.index, n});
        cursor.seek(edit.index);
        auto& front = cursor.front();
        // The block before may have been the last one, without a final newline; the new block
        // would then continue its line.
        if (edit.index > 0 && !ends_with_newline(front.back())) front.back().suffix += nl;
        ParsedBlock pb;
        pb.block = edit.block;
        Marker m = resolve_block_marker(pb.block, doc.use_spaces != 0, doc.indent_width, doc.crlf);
        pb.prefix = std::move(m.prefix);
        pb.suffix = std::move(m.suffix);
        close_code_text(pb, doc.crlf);
        if (edit.index < n && !ends_with_newline(pb)) pb.suffix += nl;
        front.push_back(std::move(pb));
        break;
      }
      case SpliceEdit::Kind::Remove:
        if (edit.index >= n) return std::unexpected(SpliceError{edit.index, n});
        cursor.seek(edit.index);
        cursor.skip_next();
        break;
    }
  }
  return {};
}

std::optional<std::string> table_text(const ParsedBlock& b) {
  if (b.block.kind != BlockKind::Raw || !is_table_block(b)) return std::nullopt;
  // A prefix that holds more than indentation gives no table text, as dedent_lines is meant to
  // take off the prefix alone.
  if (leading_indentation(b.prefix).size() != b.prefix.size()) return std::nullopt;
  return dedent_lines(b.prefix, render_block(b));
}

// "a\n\n" and "a\r\n\r\n" qualify. A lone "\n" does not, since nothing is left after its newline
// is taken off, nor does a last line that holds spaces.
bool ends_with_blank_line(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return !text.empty() && text.ends_with('\n');
}

void separate_tables(Document& doc) {
  const std::size_t n = doc.blocks.size();
  if (n < 2) return;
  // Every change adds a blank line that settles one pair for good, so this ends; the bound
  // only guards against a parser that disagrees with itself.
  for (std::size_t round = 0; round < 2 * n + 2; ++round) {
    bool changed = false;
    // Forward: the block after a table must not read as one more row.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const auto tt = table_text(doc.blocks[i]);
      if (!tt || ends_with_blank_line(*tt)) continue;
      // Blocks that render to nothing write no bytes, so the real neighbour is the next one that
      // does.
      std::size_t j = i + 1;
      while (j < n && render_block(doc.blocks[j]).empty()) ++j;
      if (j == n || is_table_block(doc.blocks[j])) continue;
      if (j == i + 1 && pristine_neighbours(doc, doc.blocks[i], doc.blocks[j])) continue;
      // Parsing starts at block 0 because what stands above can decide how these lines are read.
      // Block j is no table itself, so a table at the end means its text was taken in as a row.
      const Document parsed = parse_document(render_range(doc, 0, j + 1));
      if (!parsed.blocks.empty() && is_table_block(parsed.blocks.back())) {
        add_blank_line_after(doc.blocks[i], doc.crlf);
        changed = true;
      }
    }
    // Backward: the block before a table must not keep it from reading as a table.
    for (std::size_t i = 1; i < n; ++i) {
      if (!table_text(doc.blocks[i])) continue;
      std::size_t j = i;
      std::string rendered_j;
      bool found = false;
      while (j > 0) {
        --j;
        rendered_j = render_block(doc.blocks[j]);
        if (!rendered_j.empty()) {
          found = true;
          break;
        }
      }
      // With nothing written above, with another table there, or with a blank line already in
      // place, there is nothing to settle.
      if (!found || is_table_block(doc.blocks[j]) || ends_with_blank_line(rendered_j)) continue;
      if (j + 1 == i && pristine_neighbours(doc, doc.blocks[j], doc.blocks[i])) continue;
      const Document parsed = parse_document(render_range(doc, 0, i + 1));
      const ParsedBlock* last = nullptr;
      // Trailing blank blocks are passed over, so they do not hide a table that was read
      // correctly.
      for (auto it = parsed.blocks.rbegin(); it != parsed.blocks.rend(); ++it) {
        if (!is_blank_unicode(it->block.text)) {
          last = &*it;
          break;
        }
      }
      if (last == nullptr || !is_table_block(*last)) {
        // The blank line goes after the neighbour j, not after the table.
        add_blank_line_after(doc.blocks[j], doc.crlf);
        changed = true;
      }
    }
    // A blank line added in one pass can change what the other one parses, so only a round without
    // changes ends the work.
    if (!changed) return;
  }
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, so "a\r\r\nb" becomes "a\r\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace tovel::markdown
