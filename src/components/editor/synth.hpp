#pragma once
// Editor synthesis: a page edited as a list of blocks is written back as Markdown through a
// block diff and splice edits, so every block the change did not touch keeps its bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/model.hpp"
#include "components/markdown/splice.hpp"

namespace tovel::editor {

using markdown::Block;
using markdown::SpliceError;

struct EditorDoc {
  std::string source;
  markdown::Document document;
  std::vector<Block> blocks;  // the list callers edit
  bool outliner = false;
};

// Parses a page; a blank line becomes an empty paragraph holding its white space.
EditorDoc load_editor_doc(std::string_view text);

struct DiffOp {
  enum class Kind : std::uint8_t { KeepBlock, DeleteBlock, InsertBlock };
  Kind kind = Kind::KeepBlock;
  std::size_t inserted = 0;  // InsertBlock: index in the edited list
  bool operator==(const DiffOp&) const = default;
};

struct Affixes {
  std::size_t prefix = 0;   // length of the common prefix
  std::size_t old_end = 0;  // where the common suffix starts in the old list
  std::size_t new_end = 0;  // and in the edited list
  bool operator==(const Affixes&) const = default;
};

// Whether an old block and an edited block stand for the same text.
bool blocks_equivalent(const Block& old_block, const Block& edited);

Affixes common_block_affixes(const std::vector<Block>& old_blocks, const std::vector<Block>& edited);

// Work allowed to the minimal diff, in steps per block of the two ranges; past it the rest of
// the changed middle is written as deletes then inserts (a valid, no longer minimal script).
inline constexpr std::size_t kDiffWorkPerBlock = 512;

// Myers' minimal diff (linear space) of old[old_lo, old_hi) against edited[new_lo, new_hi).
std::vector<DiffOp> diff_block_lists(const std::vector<Block>& old_blocks, std::size_t old_lo, std::size_t old_hi,
                                     const std::vector<Block>& edited, std::size_t new_lo, std::size_t new_hi,
                                     std::size_t work_per_block = kDiffWorkPerBlock);

std::vector<Block> editor_blocks_from_parsed(const std::vector<markdown::ParsedBlock>& parsed);

// The splice edits that turn the page's parsed blocks into the edited list.
std::vector<markdown::SpliceEdit> synthesize_edits(const EditorDoc& doc);

// The new page text for the edited block list.
std::expected<std::string, SpliceError> synthesize_blocks(const EditorDoc& doc);

}  // namespace tovel::editor
