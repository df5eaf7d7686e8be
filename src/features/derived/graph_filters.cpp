/*
 * Turns a JSON value or JSON text into graph filters and stops at the first problem, returning its
 * message instead of partly filled filters. The text form only parses, then hands over to the
 * value form, so both apply the same key checks.
 */
#include "features/derived/graph_filters.hpp"

#include <utility>

namespace tovel::derived {

std::expected<GraphFilters, std::string> read_graph_filters(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a graph filters object").message);
  GraphFilters filters;
  const std::pair<std::string_view, bool*> keys[] = {{"include_tags", &filters.include_tags},
                                                     {"include_unresolved", &filters.include_unresolved},
                                                     {"orphans_only", &filters.orphans_only}};
  for (const auto& [key, slot] : keys) {
    const auto found = value.find(key);
    // An absent key is an error, not a default of false: {"include_tags": true} alone fails on
    // `include_unresolved`.
    if (found == value.end()) return std::unexpected(json::missing_field(key).message);
    auto flag = json::read_bool(*found);
    if (!flag) return std::unexpected("`" + std::string(key) + "`: " + flag.error().message);
    *slot = *flag;
  }
  return filters;
}

std::expected<GraphFilters, std::string> parse_graph_filters(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message);
  return read_graph_filters(*value);
}

}  // namespace tovel::derived
