#pragma once
// ASCII-only comparisons for names whose rules are ASCII by definition (reserved folder names,
// journal modes, language codes, key names), where full Unicode case folding would be wrong.
#include <cstddef>
#include <string_view>

namespace tovel {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace tovel
