/*
 * Finds indentation that makes the parser, reading the rendered blocks again, see each block at
 * the depth its model holds. Candidates are tested rather than trusted to arithmetic:
 * block_segments renders a range, parses it and maps the result back to the blocks, and
 * segment_matches judges the outcome. DepthResolver repeats this in passes until nothing changes,
 * moving a block or an ancestor with its subtree. The two normalize functions make a single walk
 * from parents to children, one with this test and one without. Positions are columns, and a Level
 * pairs an item's own column with that of its content.
 */
#include "components/markdown/reindent.hpp"

#include <algorithm>

#include "components/markdown/lines.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"

namespace tovel::markdown {

namespace {

bool is_list_kind(BlockKind k) { return k == BlockKind::Bullet || k == BlockKind::Ordered || k == BlockKind::Task; }

// Judged by layout, as a table has the block kind Raw and would otherwise pass for a flat block.
bool is_nesting_layout(LayoutKind k) {
  return k == LayoutKind::Bullet || k == LayoutKind::Ordered || k == LayoutKind::Task || k == LayoutKind::Code ||
         k == LayoutKind::Table;
}

// The index must count from the start of the document, because only block 0 may be front matter.
bool is_nesting(const std::vector<ParsedBlock>& blocks, std::size_t k) {
  return is_nesting_layout(blocks[k].block.layout_kind(k == 0));
}

std::string_view marker_of(std::string_view prefix) { return prefix.substr(leading_indentation(prefix).size()); }

// For a bullet with the prefix "  - " this is 2 + 2 = 4.
std::size_t content_column(const ParsedBlock& b) {
  return indent_columns(b.prefix) + marker_width(b.block.kind, marker_of(b.prefix));
}

IndentStyle style_of(const Document& doc) { return IndentStyle{doc.use_spaces != 0, doc.indent_width}; }

void set_prefix(ParsedBlock& b, std::string prefix) {
  // The closing fence must carry the indentation of the opening one, or try_code_block refuses the
  // region. This runs first, since the next statement moves the prefix away.
  if (b.block.kind == BlockKind::Code) b.suffix = reindent_fence(b.suffix, prefix);
  b.prefix = std::move(prefix);
}

// The segments begin at block lo, while i counts from the start of the list.
bool is_placed(const std::vector<ParsedBlock>& blocks, const std::vector<Segment>& segs, std::size_t lo,
               std::size_t i) {
  const Segment& s = segs[i - lo];
  return s.cls == Segment::Class::Nesting && s.depth == blocks[i].block.depth &&
         s.indent == indent_columns(blocks[i].prefix);
}

// A block where a reparse may begin or stop: present, at depth 0 and column 0, and either a bullet
// or task with visible text or a heading whose prefix starts with its number sign.
bool is_window_boundary(const std::vector<ParsedBlock>& blocks, const std::vector<Segment>& segs, std::size_t k) {
  const Segment& s = segs[k];
  if (!s.present() || s.depth != 0 || s.indent != 0) return false;
  const ParsedBlock& b = blocks[k];
  if (s.kind == BlockKind::Bullet || s.kind == BlockKind::Task) {
    return b.block.text.find_first_not_of(" \t\r\n") != std::string::npos;
  }
  return s.kind == BlockKind::Heading && b.prefix.starts_with('#');
}

// Takes the nearest boundary before a as the start and the nearest one at or after b as the end,
// or the ends of the list. With boundaries at 0, 4 and 9, block 6 gives [4, 9). It limits how much
// is rendered and parsed for each candidate.
std::pair<std::size_t, std::size_t> reparse_window(const std::vector<ParsedBlock>& blocks,
                                                   const std::vector<Segment>& segs, std::size_t a, std::size_t b) {
  std::size_t lo = 0;
  for (std::size_t k = a; k > 0; --k) {
    if (is_window_boundary(blocks, segs, k - 1)) {
      lo = k - 1;
      break;
    }
  }
  std::size_t hi = blocks.size();
  for (std::size_t k = b; k < blocks.size(); ++k) {
    if (is_window_boundary(blocks, segs, k)) {
      hi = k;
      break;
    }
  }
  return {lo, hi};
}

std::size_t subtree_end(const std::vector<ParsedBlock>& blocks, std::size_t j) {
  const std::uint64_t dj = blocks[j].block.depth;
  for (std::size_t k = j + 1; k < blocks.size(); ++k) {
    if (is_nesting(blocks, k)) {
      // Only a shallower block ends the run, so later siblings of j at the same depth are included
      // and move with it.
      if (blocks[k].block.depth < dj) return k;
    } else if (ends_list_context(blocks[k])) {
      return k;
    }
  }
  return blocks.size();
}

// Candidates for block i: the column of a previous sibling first, then the parent's.
std::vector<std::size_t> child_candidates(const std::optional<std::size_t>& sibling,
                                          const std::optional<Level>& parent, const IndentStyle& style) {
  std::vector<std::size_t> out;
  if (sibling) out.push_back(*sibling);
  for (const std::size_t c : candidate_columns(parent, style)) {
    if (!sibling || c != *sibling) out.push_back(c);
  }
  return out;
}

// The nearest list-item segment before i (within [lo, i)) at the given depth.
std::optional<Level> nearest_level(const std::vector<Segment>& segs, std::size_t lo, std::size_t i,
                                   std::uint64_t depth) {
  for (std::size_t k = i; k > lo; --k) {
    const Segment& s = segs[k - 1 - lo];
    if (s.list_item() && s.depth == depth) return Level{s.indent, s.content};
  }
  return std::nullopt;
}

// Places the blocks of [start, end) one change at a time. A change can alter how other blocks
// parse, so the pass ends with it and the next one parses afresh. Settled blocks are given up on
// and not tried again, though they still count as parents for those after them.
class DepthResolver {
 public:
  DepthResolver(Document& doc, std::size_t start, std::size_t end)
      : blocks_(doc.blocks), style_(style_of(doc)), start_(start), end_(std::min(end, doc.blocks.size())) {
    // Copied before any change, as the fallback in one_pass returns to these exact prefixes and
    // suffixes.
    for (const auto& b : blocks_) {
      start_prefix_.push_back(b.prefix);
      start_suffix_.push_back(b.suffix);
    }
    settled_.assign(blocks_.size(), false);
  }

  void run() {
    if (start_ >= end_) return;
    // Ends the work even if changes kept undoing each other; ten blocks get at most 27 passes.
    const std::size_t max_passes = 2 * blocks_.size() + 7;
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
      if (!one_pass()) return;
    }
  }

 private:
  // True when the pass changed something and another one is needed.
  bool one_pass() {
    segs_ = block_segments(blocks_, 0, blocks_.size(), true);
    std::vector<Level> stack;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      ParsedBlock& b = blocks_[i];
      const Segment& seg = segs_[i];
      if (!is_nesting(blocks_, i)) {
        // A block the model holds as flat may still read as a list item, and then it opens a level
        // like any other.
        if (seg.list_item()) {
          stack.resize(std::min<std::size_t>(stack.size(), seg.depth));
          stack.emplace_back(seg.indent, seg.content);
        }
        continue;
      }
      const std::uint64_t d = b.block.depth;
      // Blocks already in place, settled or outside the range stay as they are, but list items
      // among them still open a level for their children.
      if (is_placed(blocks_, segs_, 0, i) || settled_[i] || i < start_ || i >= end_) {
        if (seg.list_item()) {
          stack.resize(std::min<std::size_t>(stack.size(), seg.depth));
          const std::size_t c = indent_columns(b.prefix);
          stack.emplace_back(c, c + marker_width(b.block.kind, marker_of(b.prefix)));
        }
        continue;
      }
      // No open item could be the parent: depth 2 with a single open level has nothing at depth 1
      // to hang under.
      if (d > stack.size()) {
        settled_[i] = true;
        continue;
      }
      std::optional<std::size_t> sibling;
      // The level still open at the block's own depth belongs to its previous sibling, whose
      // column is the first choice.
      if (d < stack.size()) sibling = stack[d].first;
      std::optional<Level> parent;
      if (d >= 1) parent = stack[d - 1];
      const auto [lo, hi] = reparse_window(blocks_, segs_, i, i + 1);
      for (const std::size_t c : child_candidates(sibling, parent, style_)) {
        std::string cand = reindent_prefix(b.prefix, style_, c);
        if (segment_matches(segment_with_prefix(blocks_, lo, hi, i, cand), d, cand)) {
          set_prefix(b, std::move(cand));
          return true;
        }
      }
      // A top-level block has no ancestor, and the first block of the range has none that may be
      // moved.
      if (i > start_ && d > 0 && move_an_ancestor(i)) return true;

      // Nothing fits: fall back on the prefix the block came with.
      const Segment seg0 = segment_with_prefix(blocks_, lo, hi, i, start_prefix_[i]);
      // The starting prefix is good enough if it gives the right depth or no list item at all;
      // what must be avoided is an item at a wrong depth.
      if (!seg0.list_item() || seg0.depth == d) {
        const bool changed = b.prefix != start_prefix_[i] || b.suffix != start_suffix_[i];
        b.prefix = start_prefix_[i];
        b.suffix = start_suffix_[i];
        settled_[i] = true;
        if (changed) return true;
        continue;
      }
      // Set before the search, as a successful candidate returns from the pass and the block must
      // not be tried again in the next.
      settled_[i] = true;
      const std::vector<std::size_t> cands =
          sibling ? std::vector<std::size_t>{*sibling} : candidate_columns(parent, style_);
      for (const std::size_t c : cands) {
        std::string cand = reindent_prefix(b.prefix, style_, c);
        const Segment s = segment_with_prefix(blocks_, lo, hi, i, cand);
        // No column gives the right depth here, so one is taken that makes the parser read the
        // block as something other than a list item.
        if (s.present() && !s.list_item()) {
          if (cand != start_prefix_[i]) {
            set_prefix(b, std::move(cand));
            return true;
          }
          break;
        }
      }
    }
    return false;
  }

  // Looks back from i for the list item it should hang under, and tries moving that item
  // (then its ancestors) so that i can be placed.
  bool move_an_ancestor(std::size_t i) {
    const std::uint64_t d = blocks_[i].block.depth;
    std::optional<std::size_t> j = find_list_item_before(i, d);
    while (j) {
      if (try_move(*j, i)) return true;
      const std::uint64_t dj = blocks_[*j].block.depth;
      if (dj == 0) return false;
      // Each step looks for a smaller depth than the last, so the climb ends at depth 0 at the
      // latest.
      j = find_list_item_before(*j, dj);
    }
    return false;
  }

  std::optional<std::size_t> find_list_item_before(std::size_t from, std::uint64_t below) const {
    std::size_t k = from;
    while (k > start_) {
      --k;
      const ParsedBlock& b = blocks_[k];
      if (is_nesting(blocks_, k)) {
        // Any smaller depth will do, not just the one directly above; code and tables are passed
        // over, as they cannot be parents.
        if (is_list_kind(b.block.kind) && b.block.depth < below) return k;
        if (k == start_) return std::nullopt;
      } else if (k == start_ || ends_list_context(b)) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Tries other columns for j on a copy of the window, shifting its subtree along, and keeps the
  // first that places both j and i without disturbing the rest. When none fits, the document is
  // left unchanged.
  bool try_move(std::size_t j, std::size_t i) {
    const std::size_t se = subtree_end(blocks_, j);
    // The window has to cover the whole subtree as well as block i.
    const auto [lo, hi] = reparse_window(blocks_, segs_, j, std::max(se, i + 1));
    std::optional<Level> parent_j;
    if (blocks_[j].block.depth >= 1) parent_j = nearest_level(segs_, 0, j, blocks_[j].block.depth - 1);
    const std::size_t cur = indent_columns(blocks_[j].prefix);
    const std::uint64_t d = blocks_[i].block.depth;
    for (const std::size_t c : candidate_columns(parent_j, style_)) {
      if (c == cur) continue;
      std::vector<ParsedBlock> copy(blocks_.begin() + static_cast<std::ptrdiff_t>(lo),
                                    blocks_.begin() + static_cast<std::ptrdiff_t>(hi));
      auto at = [&](std::size_t k) -> ParsedBlock& { return copy[k - lo]; };
      reindent_block(at(j), style_, c);
      for (std::size_t k = j + 1; k < std::min(se, hi); ++k) {
        if (!is_nesting(blocks_, k) || k < start_ || k >= end_) continue;
        // Moving j from column 2 to 4 takes a child from 4 to 6. The sum is signed, as a move to
        // the left may give a negative column; such a block keeps its prefix.
        const long shifted = static_cast<long>(indent_columns(blocks_[k].prefix)) + static_cast<long>(c) -
                             static_cast<long>(cur);
        if (shifted >= 0) reindent_block(at(k), style_, static_cast<std::size_t>(shifted));
      }
      auto segs2 = block_segments(copy, 0, copy.size(), lo == 0);
      auto placed2 = [&](std::size_t k) {
        const Segment& s = segs2[k - lo];
        return s.cls == Segment::Class::Nesting && s.depth == copy[k - lo].block.depth &&
               s.indent == indent_columns(copy[k - lo].prefix);
      };
      // The move worked for j but did not bring i along, so i gets a column search of its own
      // inside the copy.
      if (placed2(j) && !placed2(i)) {
        std::optional<std::size_t> sib;
        if (auto s = nearest_level(segs2, 0, i - lo, d)) sib = s->first;
        std::optional<Level> par;
        if (d >= 1) par = nearest_level(segs2, 0, i - lo, d - 1);
        for (const std::size_t cc : child_candidates(sib, par, style_)) {
          std::string cand = reindent_prefix(at(i).prefix, style_, cc);
          if (segment_matches(segment_with_prefix(copy, 0, copy.size(), i - lo, cand), d, cand)) {
            set_prefix(at(i), std::move(cand));
            // The new prefix of i may change how the blocks after it parse, and the checks below
            // read these segments.
            segs2 = block_segments(copy, 0, copy.size(), lo == 0);
            break;
          }
        }
      }
      bool accept = placed2(j) && placed2(i);
      // Blocks in place before must still be in place, and flat blocks must keep their kind and
      // class. Blocks that were misplaced already do not block the move.
      for (std::size_t k = lo; accept && k < hi; ++k) {
        if (is_nesting(blocks_, k)) {
          if (is_placed(blocks_, segs_, 0, k) && !placed2(k)) accept = false;
        } else if (segs_[k].present()) {
          const Segment& s = segs2[k - lo];
          if (s.kind != segs_[k].kind || s.cls != segs_[k].cls) accept = false;
        }
      }
      if (accept) {
        // Indentation changes neither add nor remove blocks, so the window goes back to the same
        // positions.
        std::move(copy.begin(), copy.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(lo));
        return true;
      }
    }
    return false;
  }

  std::vector<ParsedBlock>& blocks_;
  IndentStyle style_;
  std::size_t start_;
  std::size_t end_;
  std::vector<SharedText> start_prefix_;
  std::vector<SharedText> start_suffix_;
  std::vector<bool> settled_;
  std::vector<Segment> segs_;
};

}  // namespace

// The box of a task counts as content: "- [ ] " is 6 bytes long but 2 wide, so children line up as
// under "- ". The marker "10. " is 4 wide.
std::size_t marker_width(BlockKind kind, std::string_view marker) {
  if (kind == BlockKind::Task && marker.size() >= 6 && task_box(marker.substr(2))) return marker.size() - 4;
  return marker.size();
}

std::size_t indent_unit(const IndentStyle& style) {
  if (!style.use_spaces) return 4;
  // At least 1, because indent_for_column divides by it.
  return std::max<std::size_t>(style.indent_width, 1);
}

std::string indent_for_column(const IndentStyle& style, std::size_t column) {
  const std::size_t unit = indent_unit(style);
  // With tabs, column 8 becomes two tabs, while column 6 is no multiple of 4 and is written as six
  // spaces.
  if (column % unit != 0) return std::string(column, ' ');
  const std::size_t levels = column / unit;
  return style.use_spaces ? std::string(levels * unit, ' ') : std::string(levels, '\t');
}

std::string reindent_prefix(std::string_view prefix, const IndentStyle& style, std::size_t column) {
  std::string out = indent_for_column(style, column);
  out += marker_of(prefix);
  return out;
}

// For the fence "```\n" and the prefix "  ```cpp\n" this gives "  ```\n".
std::string reindent_fence(std::string_view fence, std::string_view prefix) {
  std::string out(leading_indentation(prefix));
  out += marker_of(fence);
  return out;
}

void reindent_block(ParsedBlock& block, const IndentStyle& style, std::size_t column) {
  set_prefix(block, reindent_prefix(block.prefix, style, column));
}

// Segments line up with blocks lo to hi by start offset in the rendered text. A block that no
// longer starts a parsed block, for example one swallowed by its neighbour, keeps a default
// segment.
std::vector<Segment> block_segments(const std::vector<ParsedBlock>& blocks, std::size_t lo, std::size_t hi,
                                    bool at_document_start, const ParsedBlock* replacement, std::size_t replaced) {
  std::string text;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> lengths;
  for (std::size_t k = lo; k < hi; ++k) {
    const ParsedBlock& b = (replacement != nullptr && k == replaced) ? *replacement : blocks[k];
    starts.push_back(text.size());
    const std::size_t before = text.size();
    text += render_block(b);
    lengths.push_back(text.size() - before);
  }
  std::vector<Segment> segs(hi - lo);
  const Document parsed = parse_document(text);
  std::size_t r = 0;
  for (const ParsedBlock& pb : parsed.blocks) {
    if (!pb.span) continue;  // every parsed block carries its origin
    // Offsets rise in both lists, so r moves forward only. A block rendered to nothing shares its
    // start with the next one and is skipped: with starts 0, 4, 4 and lengths 4, 0, 5, a parsed
    // block at 4 belongs to the third.
    const std::size_t s = pb.span->first;
    while (r < starts.size() && (starts[r] < s || (starts[r] == s && lengths[r] == 0))) ++r;
    if (r == starts.size()) break;
    // A parsed block that starts in the middle of a rendered one has no counterpart.
    if (starts[r] != s) continue;
    Segment& seg = segs[r];
    seg.depth = pb.block.depth;
    seg.indent = indent_columns(pb.prefix);
    seg.kind = pb.block.kind;
    seg.content = is_list_kind(pb.block.kind) ? content_column(pb) : seg.indent;
    seg.cls = is_nesting_layout(pb.block.layout_kind(at_document_start && s == 0)) ? Segment::Class::Nesting
                                                                                     : Segment::Class::Flat;
    ++r;
  }
  return segs;
}

Segment segment_with_prefix(const std::vector<ParsedBlock>& blocks, std::size_t lo, std::size_t hi, std::size_t i,
                            std::string_view candidate) {
  ParsedBlock copy = blocks[i];
  // The span describes source bytes with the old prefix and does not hold for the changed copy.
  copy.span.reset();
  set_prefix(copy, std::string(candidate));
  return block_segments(blocks, lo, hi, lo == 0, &copy, i)[i - lo];
}

bool segment_matches(const Segment& segment, std::uint64_t depth, std::string_view candidate) {
  return segment.cls == Segment::Class::Nesting && segment.depth == depth &&
         segment.indent == indent_columns(candidate);
}

// Columns for a child in order of preference, without repeats. For a parent at column 0 with
// content at 2, a unit of 4 gives 4, 2, 3, 5, 6, 7, 1, and a unit of 2 gives 2, 3, 4, 5, 1.
std::vector<std::size_t> candidate_columns(const std::optional<Level>& parent, const IndentStyle& style) {
  if (!parent) return {0};
  const std::size_t unit = indent_unit(style);
  const auto [pi, pc] = *parent;
  std::vector<std::size_t> out;
  auto add = [&](std::size_t c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  // One unit deeper than the parent, but never left of its content.
  const std::size_t f = std::max(pi + unit, pc);
  add(f);
  for (std::size_t c = pc; c <= f + 3; ++c) add(c);
  add(pi + unit);
  // Columns between the parent's own and its content come last, as a child there normally does not
  // nest.
  for (std::size_t c = pi + 1; c < pc; ++c) add(c);
  return out;
}

namespace {

// Steps 1 and 3 of the parse-time walk, with step 2 given as a callback.
template <typename Place>
void walk_nesting_blocks(std::vector<ParsedBlock>& blocks, Place place) {
  std::vector<Level> stack;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!is_nesting(blocks, i)) continue;
    ParsedBlock& b = blocks[i];
    const std::uint64_t d = b.block.depth;
    // The content column of the parent, or 0 at the top level or when no such level is open.
    const std::size_t pc = (d >= 1 && stack.size() >= d) ? stack[d - 1].second : 0;
    place(i, pc);
    if (is_list_kind(b.block.kind)) {
      // Read after the callback, which may have moved the block, so that children are measured
      // against the new column.
      const std::size_t c = indent_columns(b.prefix);
      // Deeper levels are closed, or missing ones filled with this block's column, so that its own
      // level lands at index d.
      if (stack.size() > d) {
        stack.resize(d);
      } else {
        while (stack.size() < d) stack.emplace_back(c, c);
      }
      stack.emplace_back(c, c + marker_width(b.block.kind, marker_of(b.prefix)));
    }
  }
}

}  // namespace

void normalize_block_indent(Document& doc) {
  const IndentStyle style = style_of(doc);
  walk_nesting_blocks(doc.blocks, [&](std::size_t i, std::size_t pc) {
    ParsedBlock& b = doc.blocks[i];
    // Blocks with a span come from the source and keep their indentation; the others move only
    // when they lie left of the parent's content.
    if (b.span || indent_columns(b.prefix) >= pc) return;
    std::string cand = reindent_prefix(b.prefix, style, pc);
    // The whole document is parsed for the test, and a candidate that gives another depth is
    // dropped, leaving the old prefix.
    if (segment_matches(segment_with_prefix(doc.blocks, 0, doc.blocks.size(), i, cand), b.block.depth, cand)) {
      set_prefix(b, std::move(cand));
    }
  });
}

void resolve_block_depths(Document& doc, std::size_t start, std::size_t end) {
  DepthResolver(doc, start, end).run();
}

// Works on a copy of the first count blocks and does not parse the result, so unlike
// normalize_block_indent it takes the parent's content column unchecked.
std::vector<ParsedBlock> normalize_projected_indent(const std::vector<ParsedBlock>& blocks,
                                                    const std::vector<bool>& flagged, std::size_t count,
                                                    const IndentStyle& style) {
  count = std::min(count, blocks.size());
  std::vector<ParsedBlock> copy(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(count));
  // Blocks past the end of the flags count as not flagged.
  auto is_flagged = [&](std::size_t k) { return k < flagged.size() && flagged[k]; };
  walk_nesting_blocks(copy, [&](std::size_t i, std::size_t pc) {
    ParsedBlock& b = copy[i];
    if (!is_flagged(i) || indent_columns(b.prefix) >= pc) return;
    set_prefix(b, reindent_prefix(b.prefix, style, pc));
  });
  return copy;
}

}  // namespace tovel::markdown
