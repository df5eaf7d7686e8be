// Feeds arbitrary bytes to the strict JSON reader: what it accepts is valid UTF-8 with no repeated
// key in any object, and its dump reads back to an equal value. Where repeats are taken, the value
// is the one nlohmann's own reader builds (the last value of a key, in its first place).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/strict_json.hpp"

namespace json = tovel::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void no_repeated_keys(const json::Value& v) {
  if (v.is_object()) {
    std::set<std::string> keys;
    for (const auto& [key, child] : v.items()) {
      check(keys.insert(key).second);
      no_repeated_keys(child);
    }
  } else if (v.is_array()) {
    for (const auto& child : v) no_repeated_keys(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> repeated_at;
  auto taking_repeats = json::parse(text, {.repeated_keys_at = &repeated_at});
  if (taking_repeats) {
    const json::Value reference = json::Value::parse(text, nullptr, false);
    check(!reference.is_discarded());
    check(reference == *taking_repeats);
  }
  auto value = json::parse(text);
  check(value.has_value() == (taking_repeats.has_value() && repeated_at.empty()));
  if (!value) {
    check(!value.error().message.empty());
    return 0;
  }
  check(text.find('\0') == std::string_view::npos);
  check(json::to_valid_utf8(text) == text);
  no_repeated_keys(*value);
  const std::string dumped = value->dump();
  auto again = json::parse(dumped);
  check(again.has_value());
  check(*again == *value);
  check(again->dump() == dumped);
  return 0;
}
