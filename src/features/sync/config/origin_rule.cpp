/*
 * Turns a typed relay address into one origin string, or into a reason for the user and in some
 * cases a detail for the log. `rule_relay_origin` has the text split, checks the scheme, settles
 * the port, has the host brought to canonical form and only then joins the three. It returns at
 * the first refusal, so the order of the checks decides which reason is reported.
 */
#include "features/sync/config/origin_rule.hpp"

#include <cstddef>

#include "components/unicode/unicode.hpp"
#include "features/sync/config/ip_literal.hpp"
#include "features/sync/config/request_target.hpp"

namespace tovel::sync {

namespace {

// Changes A to Z alone, whatever the locale, and lets bytes from 0x80 up through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Knows lower case only, so a host has to be lowered before its labels are tested.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '~' || c == '_';
}

// Leaves `origin` empty, which is what marks a refusal. `reason` holds a default value even in a
// successful ruling, so callers must test `origin` first.
OriginRuling refused(RelayAddressReason reason, std::optional<RelayOriginError> detail = std::nullopt) {
  OriginRuling out;
  out.reason = reason;
  out.detail = detail;
  return out;
}

HostRuling host_refused(RelayOriginError error) {
  HostRuling out;
  out.error = error;
  return out;
}

}  // namespace

std::string_view relay_address_reason_name(RelayAddressReason reason) {
  switch (reason) {
    case RelayAddressReason::NotAUrl: return "not_a_url";
    case RelayAddressReason::HttpsRequired: return "https_required";
    case RelayAddressReason::Unusable: return "unusable";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "unusable";
}

std::string_view relay_address_reason_text(RelayAddressReason reason) {
  switch (reason) {
    case RelayAddressReason::NotAUrl: return "the relay address is not a valid URL";
    case RelayAddressReason::HttpsRequired:
      return "the relay address must start with https:// (http:// is only for a relay on this device)";
    case RelayAddressReason::Unusable: return "the relay address can't be used";
  }
  return "the relay address can't be used";
}

std::string_view relay_origin_error_text(RelayOriginError error) {
  switch (error) {
    case RelayOriginError::HttpsRequired:
      return "the relay address must start with https:// (http:// is only for a relay on this device)";
    case RelayOriginError::NoHost: return "the relay address has no host";
    case RelayOriginError::HostNotAscii: return "the relay host must be written in ASCII (xn-- form)";
    case RelayOriginError::HostInvalid: return "the relay host is not a valid name or address";
    case RelayOriginError::PortZero: return "the relay port must not be 0";
  }
  return "the relay host is not a valid name or address";
}

std::optional<std::string> bracket_ipv6_literal(std::string_view host) {
  bool colon = false;
  for (const char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (c == ':') colon = true;
    else if (!hex && c != '.') return std::nullopt;
  }
  if (!colon) return std::nullopt;
  return "[" + std::string(host) + "]";
}

HostRuling canonical_relay_host(std::string_view raw) {
  // The cast matters where char is signed: a byte such as 0xC3 is negative there and would never
  // compare as 0x80 or more.
  for (const char c : raw)
    if (static_cast<unsigned char>(c) >= 0x80) return host_refused(RelayOriginError::HostNotAscii);
  const std::string host = ascii_lowered(raw);

  HostRuling out;
  if (host.starts_with('[')) {
    if (host.size() <= 1 || !host.ends_with(']')) return host_refused(RelayOriginError::HostInvalid);
    out.host = bracket_ipv6_literal(std::string_view(host).substr(1, host.size() - 2));
    if (!out.host) return host_refused(RelayOriginError::HostInvalid);
    return out;
  }
  if (host.find(':') != std::string::npos) {
    out.host = bracket_ipv6_literal(host);
    if (!out.host) return host_refused(RelayOriginError::HostInvalid);
    return out;
  }

  std::string_view name = host;
  // Only one dot goes: "relay." becomes "relay", "." leaves nothing and is `NoHost`, and "relay.."
  // keeps an empty last label and is `HostInvalid`.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return host_refused(RelayOriginError::NoHost);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return host_refused(RelayOriginError::HostInvalid);
    for (const char c : label)
      if (!is_label_char(c)) return host_refused(RelayOriginError::HostInvalid);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.host = std::string(name);
  return out;
}

OriginRuling rule_relay_origin(std::string_view address) {
  const auto target = parse_request_target(unicode::trim_white_space(address));
  if (!target) return refused(RelayAddressReason::NotAUrl);
  // A bare "relay:8443" parses as an authority without a scheme and is refused here, with no
  // detail set.
  if (!target->scheme || !target->authority) return refused(RelayAddressReason::HttpsRequired);
  const UriAuthority& authority = *target->authority;

  // Plain http only reaches this device: anything else would send the session in clear.
  if (ascii_equal_ignoring_case(*target->scheme, "http") && !host_is_loopback(authority.host)) {
    return refused(RelayAddressReason::HttpsRequired);
  }

  const std::string scheme = ascii_lowered(*target->scheme);
  std::uint16_t port = 0;
  if (scheme == "https") {
    port = 443;
  } else if (scheme == "http") {
    port = 80;
  } else {
    return refused(RelayAddressReason::HttpsRequired, RelayOriginError::HttpsRequired);
  }
  // An empty port, as in "relay:", was read as absent and keeps the scheme's default; an explicit
  // 0 is refused.
  if (authority.port) {
    if (*authority.port == 0) return refused(RelayAddressReason::Unusable, RelayOriginError::PortZero);
    port = *authority.port;
  }

  const HostRuling host = canonical_relay_host(authority.host);
  if (!host.host) return refused(RelayAddressReason::Unusable, host.error);

  OriginRuling out;
  out.origin = scheme + "://" + *host.host + ":" + std::to_string(port);
  return out;
}

}  // namespace tovel::sync
