#pragma once
// What the root and lineage tests share: ids, keys, the header reader and the relay's 16 numbers.

#include <array>
#include <optional>
#include <string>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "support/relay/test_relay.hpp"

namespace tovel::sync::test {

inline RootId id_of(std::uint8_t first) {
  RootId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

inline sync_protocol::Key32 key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return sync_protocol::Key32(sync_protocol::KeyView(bytes));
}

// The id as the wire's JSON array.
inline std::string numbers(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

inline std::optional<std::string> header(const test_relay::LogEntry& e, std::string_view name) {
  for (const auto& h : e.headers)
    if (test_relay::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

inline const std::string kUnreadable = "sync error: the relay answered, but its response couldn't be read";

}  // namespace tovel::sync::test
