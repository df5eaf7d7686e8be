/*
 * Renders a parsed block as one printable line; the list overload does the same for each block in
 * order, and escape keeps line breaks and tabs from splitting that line.
 */
#include "summary.hpp"

namespace tovel::markdown::testing {

std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Other bytes, backslashes included, pass through unchanged.
      out += c;
    }
  }
  return out;
}

std::string describe(const ParsedBlock& b) {
  return std::string(block_type_name(b.block.kind)) + " " + std::to_string(b.block.depth) + " [" + escape(b.prefix) +
         "|" + escape(b.block.text) + "|" + escape(b.suffix) + "]";
}

std::vector<std::string> describe(const std::vector<ParsedBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(describe(b));
  return out;
}

}  // namespace tovel::markdown::testing
