#pragma once
// Outline depths: turning indentation into depth when a note is read.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "components/markdown/model.hpp"

namespace tovel::markdown {

struct IndentStyle {
  bool use_spaces = true;
  std::uint8_t indent_width = 2;
  bool operator==(const IndentStyle&) const = default;
};

// Width in columns of the leading spaces and tabs (a tab advances to the next multiple of 4).
std::size_t indent_columns(std::string_view text);

// The leading spaces and tabs of a text.
std::string_view leading_indentation(std::string_view text);

// Tabs when the indentation holds a tab; spaces of width max(step, 1) when step <= 5.
std::optional<IndentStyle> infer_indent_style(std::string_view indentation, std::size_t step);

// Whether a block closes every open list level (it is not blank and starts at column 0).
bool ends_list_context(const ParsedBlock& block);

// Gives list items, code blocks and indented tables their depth and returns the document's
// indentation style. failed_code_regions holds indexes of raw blocks that were fenced code
// regions the parser could not represent as code.
IndentStyle assign_depths(std::vector<ParsedBlock>& blocks,
                          const std::vector<std::size_t>& failed_code_regions);

}  // namespace tovel::markdown
