// Feeds arbitrary text to the recurrence-rule reader: a rule's canonical text reads back to the same
// rule, and that rule writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/dates/recurrence.hpp"

namespace dates = tovel::dates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rule = dates::parse_recurrence_rule(text);
  if (!rule) return 0;
  const std::string canonical = dates::rule_to_text(*rule);
  const auto again = dates::parse_recurrence_rule(canonical);
  if (!again || !(*again == *rule)) std::abort();
  if (dates::rule_to_text(*again) != canonical) std::abort();
  return 0;
}
