#pragma once
// Block- and task-level writers built on editor synthesis: replacing and inserting blocks,
// writing a title heading, and rolling a recurring task's fields forward.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "components/dates/civil_date.hpp"
#include "components/dates/occurrence.hpp"
#include "components/editor/synth.hpp"

namespace tovel::editor {

// A block index the page does not have.
struct BlockIndexError {
  std::size_t index = 0;
  std::size_t count = 0;
  bool operator==(const BlockIndexError&) const = default;
};

using EditError = std::variant<BlockIndexError, SpliceError>;

std::expected<std::string, EditError> replace_block_in_text(std::string_view text, std::size_t index, Block block);

// Inserts the blocks, in order, right after the block at index.
std::expected<std::string, EditError> insert_blocks_after(std::string_view text, std::size_t index,
                                                          std::vector<Block> blocks);

// Appends the title as a heading and an empty block after it; the page comes back unchanged
// when the title cannot stand as a heading's text.
std::expected<std::string, SpliceError> set_title_heading(std::string_view text, std::string_view title);

// The next occurrence of a task line's rule, or none when it has no usable rule or dates.
std::optional<dates::NextOccurrence> next_task_occurrence(std::string_view task_text,
                                                          std::optional<dates::CivilDate> reference, bool keep_count);

// Where a recurring task moves: its rule text and the dates that change.
using TaskAdvance = dates::NextOccurrence;

// Writes the advance into the task text's fields; absent dates leave their fields alone.
void rewrite_task_fields(std::string& task_text, const TaskAdvance& advance);

}  // namespace tovel::editor
