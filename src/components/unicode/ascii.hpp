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

// Whether a list of words separated by spaces (an EGL extension string, an HTML class attribute)
// holds `word` as one of them.
constexpr bool holds_word(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const auto space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace tovel
