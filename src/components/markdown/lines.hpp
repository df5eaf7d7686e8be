#pragma once
// The line scanner: outside multi-line regions every line of a note is one block.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "components/markdown/model.hpp"

namespace tovel::markdown {

// Appends one block per line of text[start, end); both offsets lie on line boundaries. With a
// slicer over the note's shared copy, the blocks' texts are slices of it; otherwise copies.
void scan_block_lines(std::string_view text, std::size_t start, std::size_t end, std::vector<ParsedBlock>& out,
                      SharedText::Slicer* slicer = nullptr);

// The number of leading "#" (1-6) when a space or tab follows them.
std::optional<std::uint8_t> atx_heading_level(std::string_view text);

// (depth, content start) of a quote marker run such as "> > ".
std::optional<std::pair<std::uint8_t, std::size_t>> quote_marker(std::string_view text);

// (state, 4) when the text opens with a task box and one space or tab.
std::optional<std::pair<TaskState, std::size_t>> task_box(std::string_view text);

}  // namespace tovel::markdown
