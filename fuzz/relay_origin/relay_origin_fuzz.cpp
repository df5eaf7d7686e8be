// Feeds arbitrary bytes to the relay origin rule, the IPv6 bracketing and the loopback test: every
// input gives an origin or a reason, and an origin is well formed and its own origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/sync/config/ip_literal.hpp"
#include "features/sync/config/origin_rule.hpp"

namespace sync = tovel::sync;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const sync::OriginRuling ruling = sync::rule_relay_origin(text);
  if (ruling.origin) {
    const std::string& origin = *ruling.origin;
    const bool https = origin.starts_with("https://");
    check(https || origin.starts_with("http://"));
    const std::size_t host_at = https ? 8 : 7;
    const std::size_t port_at = origin.rfind(':');
    check(port_at != std::string::npos && port_at > host_at);
    const std::string host = origin.substr(host_at, port_at - host_at);
    check(sync::canonical_relay_host(host).host == host);
    check(https || sync::host_is_loopback(host));
    const std::string port = origin.substr(port_at + 1);
    check(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos);
    // The check before has ended the run on an empty port, so front() has a character to read.
    // This one rules out "0" and "0443".
    check(port.front() != '0');
    check(sync::rule_relay_origin(origin).origin == origin);
  } else {
    check(static_cast<int>(ruling.reason) <= 2);
    check(ruling.reason != sync::RelayAddressReason::Unusable || ruling.detail.has_value());
  }

  if (auto bracketed = sync::bracket_ipv6_literal(text)) check(*bracketed == "[" + std::string(text) + "]");

  const bool loopback = sync::host_is_loopback(text);
  const bool bracketed_form = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  // Input already in brackets is left out, as a second pair would make "[[::1]]". A lone "[" is
  // too short to count as bracketed and is still compared.
  if (!bracketed_form) check(sync::host_is_loopback("[" + std::string(text) + "]") == loopback);
  return 0;
}
