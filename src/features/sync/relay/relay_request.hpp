// Small pieces every relay request is built from: the URL join, the loopback test that allows plain
// http, hex forms of ids, and the relay's trace id read from an answer's `traceparent`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovel::sync {

inline constexpr std::string_view kRelayProtocolVersion = "2";
inline constexpr std::string_view kJsonBodyType = "application/json; charset=utf-8";
inline constexpr std::string_view kRawBodyType = "application/octet-stream";

// The base address without its trailing "/"s, then the path (which starts with "/") unchanged.
std::string relay_url(std::string_view base, std::string_view path);

// True when the URL parses, has a host, and that host is an IP literal of this device.
bool relay_url_is_loopback(std::string_view url);

// Two lower-case hex digits per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);

using RootId = std::array<std::uint8_t, 16>;
// The 32 hex digits of the root, or "unbound" for a vault without one.
std::string vault_root_header_value(const std::optional<RootId>& root);

using TraceId = std::array<std::uint8_t, 16>;

// The trace id of a `traceparent` value: version, trace id, parent id and flags in lower-case hex;
// nothing for any malformed value, version "ff", or an all-zero trace or parent id.
std::optional<TraceId> parse_traceparent(std::string_view value);

// The relay's trace id of the current attempt, shared by the client and its agent.
class RelayTraceSlot {
 public:
  void fill(const TraceId& id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    id_.reset();
  }
  std::optional<TraceId> copy() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TraceId> id_;
};

// Fills the slot from the first `traceparent` of an answer when it is well formed; never empties it.
void read_response_traceparent(std::optional<std::string_view> traceparent, RelayTraceSlot& slot);

}  // namespace tovel::sync
