#pragma once
// The document parser: a note's text as a list of blocks that renders back byte for byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "components/markdown/model.hpp"

namespace tovel::markdown {

Document parse_document(std::string_view text);

// Widens [start, end) to whole lines of text.
std::pair<std::size_t, std::size_t> expand_to_lines(std::string_view text, std::size_t start, std::size_t end);

// Removes the indentation from every line that is more than a line ending; fails when such a
// line does not start with it or holds nothing else.
std::optional<std::string> dedent_lines(std::string_view indentation, std::string_view text);

}  // namespace tovel::markdown
