#pragma once
// Re-indentation after splicing: writers only set the depth of the blocks they insert; these
// routines give those blocks an indentation under which a fresh parse puts them at that depth.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/markdown/depths.hpp"
#include "components/markdown/model.hpp"

namespace tovel::markdown {

// Where a parse puts a block.
struct Segment {
  enum class Class : std::uint8_t { Flat = 0, Nesting = 1, Absent = 2 };
  std::uint64_t depth = 0;
  std::size_t indent = 0;   // indent column
  std::size_t content = 0;  // content column (list items: indent plus marker width)
  BlockKind kind = BlockKind::Raw;
  Class cls = Class::Absent;
  bool present() const { return cls != Class::Absent; }
  bool list_item() const {
    return present() && (kind == BlockKind::Bullet || kind == BlockKind::Ordered || kind == BlockKind::Task);
  }
  bool operator==(const Segment&) const = default;
};

// (indent column, content column) of an open list level.
using Level = std::pair<std::size_t, std::size_t>;

// Length of a marker (a prefix without its indentation), a task box not counted.
std::size_t marker_width(BlockKind kind, std::string_view marker);
// Columns of one level: 4 with tabs, the width with spaces, at least 1.
std::size_t indent_unit(const IndentStyle& style);
// Whole levels in the note's style when the column is a multiple of the unit, else spaces.
std::string indent_for_column(const IndentStyle& style, std::size_t column);
std::string reindent_prefix(std::string_view prefix, const IndentStyle& style, std::size_t column);
// A closing fence line moved to the indentation of the given prefix.
std::string reindent_fence(std::string_view fence, std::string_view prefix);
// Gives the block the prefix (a code block's closing fence follows it).
void reindent_block(ParsedBlock& block, const IndentStyle& style, std::size_t column);

// Renders blocks[lo, hi) (with block `replaced` swapped for *replacement when given), parses
// the text and reports where each block landed. Blocks whose start no parsed block shares
// are absent.
std::vector<Segment> block_segments(const std::vector<ParsedBlock>& blocks, std::size_t lo, std::size_t hi,
                                    bool at_document_start, const ParsedBlock* replacement = nullptr,
                                    std::size_t replaced = 0);

// The segment of block i in the window [lo, hi) when it carries the candidate prefix.
Segment segment_with_prefix(const std::vector<ParsedBlock>& blocks, std::size_t lo, std::size_t hi, std::size_t i,
                            std::string_view candidate);
bool segment_matches(const Segment& segment, std::uint64_t depth, std::string_view candidate);

// The candidate indent columns for a child of the parent level (just 0 without a parent).
std::vector<std::size_t> candidate_columns(const std::optional<Level>& parent, const IndentStyle& style);

// Moves spliced blocks (those without a span) that sit left of their parent's content column
// under it, when a parse confirms the depth.
void normalize_block_indent(Document& document);

// Gives the blocks of [start, end) that a writer inserted or changed an indentation that
// parses back to their depth, as far as one exists; texts, kinds and depths stay.
void resolve_block_depths(Document& document, std::size_t start, std::size_t end);

// The re-indentation of normalize_block_indent for a block list written back by the sync
// mappings, without the verifying parse: flagged blocks count as spliced.
std::vector<ParsedBlock> normalize_projected_indent(const std::vector<ParsedBlock>& blocks,
                                                    const std::vector<bool>& flagged, std::size_t count,
                                                    const IndentStyle& style);

}  // namespace tovel::markdown
