#pragma once
// Reading the graph's `filters` argument from a JSON value (this header pulls
// in the JSON library: include it only where arguments are decoded).

#include <expected>
#include <string>
#include <string_view>

#include "features/derived/graph.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::derived {

// Each of "include_tags", "include_unresolved" and "orphans_only" must be a
// boolean; other keys are ignored. The failure names the offending key.
std::expected<GraphFilters, std::string> read_graph_filters(const json::Value& value);

// The same from JSON text with the strict reader, which also refuses a key
// given twice (naming it).
std::expected<GraphFilters, std::string> parse_graph_filters(std::string_view text);

}  // namespace tovel::derived
