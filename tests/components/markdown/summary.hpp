#pragma once
// Compact one-line descriptions of parsed blocks, so tests can list expectations as tables.

#include <string>
#include <vector>

#include "components/markdown/model.hpp"

namespace tovel::markdown::testing {

// "kind depth [prefix|text|suffix]" with control characters escaped.
std::string describe(const ParsedBlock& block);
std::vector<std::string> describe(const std::vector<ParsedBlock>& blocks);
std::string escape(std::string_view text);

}  // namespace tovel::markdown::testing
