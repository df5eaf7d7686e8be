/*
 * Writes an edited block list back to Markdown by finding which parsed blocks survive and emitting
 * splice edits for the rest. synthesize_edits trims the common ends, diffs the middle, pairs
 * deletes with inserts, and gives an inserted block that equals an old one the marker of that old
 * block. synthesize_blocks applies the edits to a copy of the parsed document, then settles
 * depths, indentation and tables before rendering. Old positions index both doc.document.blocks
 * and the list copied from it, so the parsed document must stay as loaded while doc.blocks is
 * edited.
 */
#include "components/editor/synth.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "components/markdown/frontmatter.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/reindent.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::editor {

namespace md = markdown;

namespace {

using md::normalize_line_endings;

// An edited block written on its own in the canonical style, line endings normalised.
std::string canonical_rendering(const Block& b) {
  md::ParsedBlock pb;
  pb.block = b;
  md::Marker m = md::resolve_block_marker(b, true, 2, false);
  pb.prefix = std::move(m.prefix);
  pb.suffix = std::move(m.suffix);
  md::close_code_text(pb, false);
  return normalize_line_endings(md::render_block(pb));
}

// Block equivalence over two lists, with the renderings it needs computed once per block.
class Equivalence {
 public:
  // Both lists are held by reference and the caches are sized here, so the lists must outlive this
  // object and must not change while it is in use.
  Equivalence(const std::vector<Block>& old_blocks, const std::vector<Block>& edited)
      : old_(old_blocks), new_(edited), old_text_(old_blocks.size()), new_text_(edited.size()) {}

  // The arguments are not interchangeable: a indexes the old list and b the edited one. Only an
  // old Raw block facing a non-Raw edited block is compared by text; two unequal blocks of any
  // other pairing differ at once, without rendering.
  bool operator()(std::size_t a, std::size_t b) {
    const Block& x = old_[a];
    const Block& y = new_[b];
    if (x == y) return true;
    if (x.kind != md::BlockKind::Raw || y.kind == md::BlockKind::Raw) return false;
    if (!old_text_[a]) old_text_[a] = normalize_line_endings(x.text);
    if (!new_text_[b]) new_text_[b] = canonical_rendering(y);
    return *old_text_[a] == *new_text_[b];
  }

 private:
  const std::vector<Block>& old_;
  const std::vector<Block>& new_;
  std::vector<std::optional<std::string>> old_text_;
  std::vector<std::optional<std::string>> new_text_;
};

// The suffix scan stops at the prefix, so no block is counted in both. For old [A, A] and edited
// [A] the prefix is 1 and the result is {1, 2, 1}: one old block left over, none in the edited
// list.
Affixes affixes_with(Equivalence& eq, std::size_t n_old, std::size_t n_new) {
  std::size_t p = 0;
  while (p < n_old && p < n_new && eq(p, p)) ++p;
  std::size_t oe = n_old;
  std::size_t ne = n_new;
  if (n_old > p && n_new > p) {
    while (oe > p && ne > p && eq(oe - 1, ne - 1)) {
      --oe;
      --ne;
    }
  }
  return Affixes{p, oe, ne};
}

class Differ {
 public:
  // One Differ serves a whole diff: the recursion appends to the same ops list and draws on the
  // same work budget.
  Differ(Equivalence& eq, std::vector<DiffOp>& ops, std::size_t budget) : eq_(eq), ops_(ops), budget_(budget) {}

  void diff(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
    while (a_lo < a_hi && b_lo < b_hi && eq_(a_lo, b_lo)) {
      ops_.push_back({DiffOp::Kind::KeepBlock, 0});
      ++a_lo;
      ++b_lo;
    }
    // The suffix is measured before the middle is handled but its keeps are pushed last, because
    // ops must come out in list order.
    std::size_t suffix = 0;
    while (a_hi - suffix > a_lo && b_hi - suffix > b_lo && eq_(a_hi - suffix - 1, b_hi - suffix - 1)) ++suffix;
    a_hi -= suffix;
    b_hi -= suffix;
    std::optional<std::pair<std::size_t, std::size_t>> split;
    if (a_lo < a_hi && b_lo < b_hi) split = bisect(a_lo, a_hi, b_lo, b_hi);
    if (split) {
      diff(a_lo, split->first, b_lo, split->second);
      diff(split->first, a_hi, split->second, b_hi);
    } else {
      // With no split, the whole range is replaced. This also covers a range that is empty on one
      // side, where just one of the two loops runs. Insert indices are absolute positions in the
      // edited list.
      for (std::size_t a = a_lo; a < a_hi; ++a) ops_.push_back({DiffOp::Kind::DeleteBlock, 0});
      for (std::size_t b = b_lo; b < b_hi; ++b) ops_.push_back({DiffOp::Kind::InsertBlock, b});
    }
    for (std::size_t k = 0; k < suffix; ++k) ops_.push_back({DiffOp::Kind::KeepBlock, 0});
  }

 private:
  // The middle snake: where a minimal path crosses the middle. None when the ranges share
  // nothing or the work budget is spent.
  std::optional<std::pair<std::size_t, std::size_t>> bisect(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo,
                                                            std::size_t b_hi) {
    const long n = static_cast<long>(a_hi - a_lo);
    const long m = static_cast<long>(b_hi - b_lo);
    const long max_d = (n + m + 1) / 2;
    const long v_offset = max_d;
    const long v_length = 2 * max_d + 2;
    // Each entry holds the furthest x reached on one diagonal k = x - y, stored at v_offset + k;
    // -1 marks a diagonal not reached yet. v1 walks from the start, v2 from the end with x counted
    // backwards.
    std::vector<long> v1(static_cast<std::size_t>(v_length), -1);
    std::vector<long> v2(static_cast<std::size_t>(v_length), -1);
    // Seeding diagonal 1 with 0 lets round d = 0 use the ordinary step rule: k = 0 takes x from k
    // + 1 and so starts at 0.
    v1[static_cast<std::size_t>(v_offset + 1)] = 0;
    v2[static_cast<std::size_t>(v_offset + 1)] = 0;
    const long delta = n - m;
    // The length of an edit script has the same parity as n - m. When that is odd the two searches
    // first meet during a forward step, otherwise during a reverse one, so each loop tests for
    // overlap in its own case only. For n = 3 and m = 2 the forward loop tests.
    const bool front = (delta % 2) != 0;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto fwd_eq = [&](long x, long y) {
      return eq_(a_lo + static_cast<std::size_t>(x), b_lo + static_cast<std::size_t>(y));
    };
    auto rev_eq = [&](long x, long y) {
      return eq_(a_lo + static_cast<std::size_t>(n - x - 1), b_lo + static_cast<std::size_t>(m - y - 1));
    };
    auto at = [](std::vector<long>& v, long i) -> long& { return v[static_cast<std::size_t>(i)]; };
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        // The counter is not reset between calls, so once the budget is spent each later bisect
        // gives up at its first step and the remaining ranges become plain deletes and inserts.
        if (++work_ > budget_) return std::nullopt;
        const long k1o = v_offset + k1;
        // Coming from diagonal k + 1 keeps x and consumes an edited block (an insert); coming from
        // k - 1 advances x past an old block (a delete). The neighbour that reached further wins.
        long x1 = (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1))) ? at(v1, k1o + 1) : at(v1, k1o - 1) + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && fwd_eq(x1, y1)) {
          ++x1;
          ++y1;
          ++work_;
        }
        at(v1, k1o) = x1;
        if (x1 > n) {
          // A path that has run past an edge of the grid cannot help, so later rounds skip the
          // outermost diagonals on that side.
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const long k2o = v_offset + delta - k1;
          if (k2o >= 0 && k2o < v_length && at(v2, k2o) != -1) {
            // v2 counts from the end, so n minus its value gives the forward x. The paths overlap
            // once the forward one has reached or passed it.
            const long x2 = n - at(v2, k2o);
            if (x1 >= x2) return std::make_pair(a_lo + static_cast<std::size_t>(x1), b_lo + static_cast<std::size_t>(y1));
          }
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        if (++work_ > budget_) return std::nullopt;
        const long k2o = v_offset + k2;
        long x2 = (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1))) ? at(v2, k2o + 1) : at(v2, k2o - 1) + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && rev_eq(x2, y2)) {
          ++x2;
          ++y2;
          ++work_;
        }
        at(v2, k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const long k1o = v_offset + delta - k2;
          if (k1o >= 0 && k1o < v_length && at(v1, k1o) != -1) {
            const long x1 = at(v1, k1o);
            // This recovers y = x - k from the stored index, as k1o is v_offset + k.
            const long y1 = v_offset + x1 - k1o;
            if (x1 >= n - x2) return std::make_pair(a_lo + static_cast<std::size_t>(x1), b_lo + static_cast<std::size_t>(y1));
          }
        }
      }
    }
    return std::nullopt;
  }

  Equivalence& eq_;
  std::vector<DiffOp>& ops_;
  std::size_t budget_;
  std::size_t work_ = 0;
};

// Decides whether replacing the text alone is enough. Depth is not compared, since
// synthesize_blocks copies it from the edited list afterwards.
bool same_shape(const Block& a, const Block& b) {
  // The language of a code block is part of what a text replacement would keep, so a
  // changed language needs the block rewritten.
  return a.kind == b.kind && a.heading_level == b.heading_level && a.quote_depth == b.quote_depth &&
         a.ordinal == b.ordinal && a.task_state == b.task_state &&
         (a.kind != md::BlockKind::Code || a.lang == b.lang);
}

}  // namespace

EditorDoc load_editor_doc(std::string_view text) {
  EditorDoc doc;
  doc.source = std::string(text);
  doc.document = md::parse_document(text);
  doc.outliner = md::read_note_mode(doc.document.blocks.empty() ? nullptr : &doc.document.blocks.front()) ==
                 md::NoteMode::Outliner;
  doc.blocks = editor_blocks_from_parsed(doc.document.blocks);
  for (Block& b : doc.blocks) {
    // Only a Raw block that is a single line with its newline at the very end qualifies.
    // doc.document keeps the Raw form; just the editable list changes, so "  \r\n" becomes a
    // paragraph with the text "  ".
    if (b.kind != md::BlockKind::Raw || !b.text.ends_with('\n') || b.text.find('\n') != b.text.size() - 1) continue;
    if (!unicode::trim_white_space(b.text).empty()) continue;
    std::string ws(b.text.substr(0, b.text.size() - (b.text.ends_with("\r\n") ? 2 : 1)));
    b = Block{};
    b.kind = md::BlockKind::Paragraph;
    b.text = std::move(ws);
  }
  return doc;
}

bool blocks_equivalent(const Block& old_block, const Block& edited) {
  if (old_block == edited) return true;
  return old_block.kind == md::BlockKind::Raw && edited.kind != md::BlockKind::Raw &&
         old_block.renders_same_as(edited);
}

Affixes common_block_affixes(const std::vector<Block>& old_blocks, const std::vector<Block>& edited) {
  Equivalence eq(old_blocks, edited);
  return affixes_with(eq, old_blocks.size(), edited.size());
}

std::vector<DiffOp> diff_block_lists(const std::vector<Block>& old_blocks, std::size_t old_lo, std::size_t old_hi,
                                     const std::vector<Block>& edited, std::size_t new_lo, std::size_t new_hi,
                                     std::size_t work_per_block) {
  Equivalence eq(old_blocks, edited);
  std::vector<DiffOp> ops;
  // The ranges are half-open and each must have lo <= hi, or this unsigned subtraction wraps.
  const std::size_t blocks = (old_hi - old_lo) + (new_hi - new_lo);
  // The floor of 4096 gives small ranges room: at 512 steps per block, 3 blocks would get 1536,
  // while 10 blocks get 5120.
  Differ(eq, ops, std::max<std::size_t>(blocks * work_per_block, 4096)).diff(old_lo, old_hi, new_lo, new_hi);
  return ops;
}

std::vector<Block> editor_blocks_from_parsed(const std::vector<md::ParsedBlock>& parsed) {
  std::vector<Block> out;
  out.reserve(parsed.size());
  for (const auto& pb : parsed) out.push_back(pb.block);
  return out;
}

std::vector<md::SpliceEdit> synthesize_edits(const EditorDoc& doc) {
  const std::vector<Block> old = editor_blocks_from_parsed(doc.document.blocks);
  const std::vector<Block>& edited = doc.blocks;
  Equivalence eq(old, edited);
  const Affixes aff = affixes_with(eq, old.size(), edited.size());
  std::vector<DiffOp> ops;
  const std::size_t blocks = (aff.old_end - aff.prefix) + (aff.new_end - aff.prefix);
  Differ(eq, ops, std::max<std::size_t>(blocks * kDiffWorkPerBlock, 4096)).diff(aff.prefix, aff.old_end, aff.prefix, aff.new_end);

  std::vector<md::SpliceEdit> edits;
  std::vector<std::size_t> removed;  // old positions
  // o is a position in the list as changed by the edits so far, while i counts old blocks consumed
  // after the prefix. A remove leaves o in place and an insert advances it, so two surplus deletes
  // at 5 are both written as remove(5).
  std::size_t o = aff.prefix;
  std::size_t i = 0;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].kind == DiffOp::Kind::KeepBlock) {
      ++o;
      ++i;
      ++k;
      continue;
    }
    // One group between two keeps: its deletes first, then its inserts.
    std::size_t deletes = 0;
    std::vector<std::size_t> inserts;
    while (k < ops.size() && ops[k].kind != DiffOp::Kind::KeepBlock) {
      if (ops[k].kind == DiffOp::Kind::DeleteBlock) {
        ++deletes;
      } else {
        inserts.push_back(ops[k].inserted);
      }
      ++k;
    }
    // Deletes and inserts are matched in order. Three deletes and one insert give one pair and two
    // plain removes.
    const std::size_t pairs = std::min(deletes, inserts.size());
    for (std::size_t q = 0; q < pairs; ++q) {
      const Block& old_block = old[aff.prefix + i];
      const Block& new_block = edited[inserts[q]];
      // A new block that carries its own marker memo takes the remove and insert path, because a
      // text replacement would not pass the memo on.
      if (!new_block.marker_memo && same_shape(old_block, new_block)) {
        edits.push_back(md::SpliceEdit::replace_text(o, new_block.text.str()));
      } else {
        edits.push_back(md::SpliceEdit::remove(o));
        edits.push_back(md::SpliceEdit::insert(o, new_block));
        removed.push_back(aff.prefix + i);
      }
      ++o;
      ++i;
    }
    for (std::size_t q = pairs; q < deletes; ++q) {
      edits.push_back(md::SpliceEdit::remove(o));
      removed.push_back(aff.prefix + i);
      ++i;
    }
    for (std::size_t q = pairs; q < inserts.size(); ++q) {
      edits.push_back(md::SpliceEdit::insert(o, edited[inserts[q]]));
      ++o;
    }
  }

  // Moved or duplicated blocks keep the marker they had in the source.
  std::unordered_map<md::SharedText, std::vector<std::size_t>> removed_by_text;
  // Text is only the lookup key; candidates are still compared as whole blocks below. Blocks whose
  // text was replaced in place are not listed here.
  for (const std::size_t pos : removed) removed_by_text[old[pos].text].push_back(pos);
  std::unordered_map<md::SharedText, std::vector<std::size_t>> all_by_text;
  bool all_built = false;
  for (auto& edit : edits) {
    if (edit.kind != md::SpliceEdit::Kind::Insert) continue;
    std::optional<std::size_t> source;
    if (auto it = removed_by_text.find(edit.block.text); it != removed_by_text.end()) {
      auto& list = it->second;
      for (auto p = list.begin(); p != list.end(); ++p) {
        if (old[*p] == edit.block) {
          source = *p;
          // Erasing lets each removed block be claimed once, so two equal moved blocks take their
          // markers from two different sources. The loop must end here, as the erase invalidates
          // p.
          list.erase(p);
          break;
        }
      }
    }
    if (!source) {
      // This index over the whole old list is built on the first insert that matches no removed
      // block. Its entries are not used up, so several copies may share one source.
      if (!all_built) {
        for (std::size_t p = 0; p < old.size(); ++p) all_by_text[old[p].text].push_back(p);
        all_built = true;
      }
      if (auto it = all_by_text.find(edit.block.text); it != all_by_text.end()) {
        for (const std::size_t p : it->second) {
          if (old[p] == edit.block) {
            source = p;
            break;
          }
        }
      }
    }
    if (source) {
      const md::ParsedBlock& from = doc.document.blocks[*source];
      const md::Marker canonical = md::render_block_marker(from.block, true, 2, false);
      // The memo pairs the marker as written in the source with the canonical marker of the same
      // block.
      edit.block.marker_memo = md::MarkerMemo{from.prefix.str(), from.suffix.str(), canonical.prefix, canonical.suffix};
    }
  }
  return edits;
}

std::expected<std::string, SpliceError> synthesize_blocks(const EditorDoc& doc) {
  const std::vector<md::SpliceEdit> edits = synthesize_edits(doc);
  md::Document out = doc.document;
  if (auto r = md::splice_blocks(out, edits); !r) return std::unexpected(r.error());
  const std::vector<Block>& edited = doc.blocks;
  // Kept and text-replaced blocks still have their parsed depth after the splice, so depths are
  // copied by position from the edited list.
  for (std::size_t k = 0; k < std::min(out.blocks.size(), edited.size()); ++k) {
    out.blocks[k].block.depth = edited[k].depth;
  }
  const Affixes aff = common_block_affixes(editor_blocks_from_parsed(doc.document.blocks), edited);
  md::normalize_block_indent(out);
  // With no edits the prefix already spans the whole list, so both bounds equal its length. With
  // edits the range runs from the first changed block to the end, including the common suffix,
  // whose blocks now follow different ones.
  md::resolve_block_depths(out, aff.prefix, edits.empty() ? aff.new_end : edited.size());
  md::separate_tables(out);
  return md::render_document(out);
}

}  // namespace tovel::editor
