// IP address literals as a URL's host holds them, and the loopback test that lets a relay on this
// device be reached over plain http.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovel::sync {

// Dotted decimal with exactly four parts, each 0 to 255 without leading zeros ("127.1" and
// "127.000.0.1" are not addresses).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(std::string_view text);

// The text forms of an IPv6 address: eight groups of one to four hex digits, at most one "::" standing
// for one or more zero groups, and optionally a dotted IPv4 address as the last 32 bits. No zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(std::string_view text);

// True for an IP literal of this device: IPv4 127.0.0.0/8, IPv6 ::1, or ::ffff:a.b.c.d with a = 127.
// One pair of surrounding square brackets is taken off first. A host name never counts, not even
// "localhost": a name can be made to point anywhere.
bool host_is_loopback(std::string_view host);

}  // namespace tovel::sync
