/*
 * Helpers for relay addresses, header values and trace ids: joining the address to a path, telling
 * whether a URL points at this device, writing bytes as hex, and parsing an answer's traceparent.
 * They keep no state; only read_response_traceparent changes anything, namely the slot its caller
 * passes in.
 */
#include "features/sync/relay/relay_request.hpp"

#include <vector>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/config/ip_literal.hpp"
#include "features/sync/config/request_target.hpp"

namespace tovel::sync {

std::string relay_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

// A URL that cannot be parsed or names no host counts as not loopback.
bool relay_url_is_loopback(std::string_view url) {
  const auto target = parse_request_target(url);
  if (!target || !target->authority || target->authority->host.empty()) return false;
  return host_is_loopback(target->authority->host);
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string vault_root_header_value(const std::optional<RootId>& root) {
  return root ? encode_hex(*root) : std::string("unbound");
}

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  for (const auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace

std::optional<TraceId> parse_traceparent(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t dash = value.find('-', start);
    fields.push_back(value.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (fields.size() < 4) return std::nullopt;
  // Lower-case hex only: an upper-case digit makes the whole value unusable.
  const auto version = sync_protocol::decode_hex2(fields[0]);
  if (!version || *version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; a later version may append more if none is empty. A
  // trailing dash, which the loop above turns into an empty last field, is therefore refused in
  // both cases.
  if (fields.size() > 4) {
    if (*version == 0) return std::nullopt;
    if (sync_protocol::any_field_empty(std::span(fields).subspan(4))) return std::nullopt;
  }
  const auto trace = sync_protocol::decode_hex16(fields[1]);
  const auto parent = sync_protocol::decode_hex8(fields[2]);
  if (!trace || !parent || !sync_protocol::decode_hex2(fields[3])) return std::nullopt;
  if (all_zero(*trace) || all_zero(*parent)) return std::nullopt;
  return trace;
}

// A missing or malformed value leaves the slot untouched.
void read_response_traceparent(std::optional<std::string_view> traceparent, RelayTraceSlot& slot) {
  if (!traceparent) return;
  if (auto id = parse_traceparent(*traceparent)) slot.fill(*id);
}

}  // namespace tovel::sync
