#pragma once
// Readers of the optional ids and byte strings the root and vault replies carry.

#include <optional>
#include <vector>

#include "features/sync/relay/relay_request.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync::wire {

inline ValueReader optional_id(std::optional<RootId>& out) {
  return optional(out, [](RootId& id) { return fixed_bytes(id); });
}
inline ValueReader optional_bytes(std::optional<std::vector<std::uint8_t>>& out) {
  return optional(out, [](std::vector<std::uint8_t>& v) { return bytes(v); });
}
inline ValueReader optional_key_source(std::optional<KeySource>& out) {
  return optional(out, [](KeySource& k) { return key_source(k); });
}

}  // namespace tovel::sync::wire
