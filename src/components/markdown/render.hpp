#pragma once
// Writing blocks back as text.

#include <string>
#include <string_view>

#include "components/markdown/model.hpp"

namespace tovel::markdown {

// Puts the indentation before every line of text that is more than a line ending.
std::string indent_lines(std::string_view indentation, std::string_view text);

std::string render_block(const ParsedBlock& block);

std::string render_document(const Document& document);

}  // namespace tovel::markdown
