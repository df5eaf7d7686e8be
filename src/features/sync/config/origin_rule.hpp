// The rule that turns a relay address into its canonical origin "{scheme}://{host}:{port}": the one
// form in which the relay's address enters keys, session records and the checks that a session
// belongs to the configured relay. Two spellings of one relay give one origin.
//
// This header and its source are pure and free of <expected> and the kernel, so that the fuzz target
// can build them with any compiler; `relay_origin.hpp` gives the rule as the program calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::sync {

// Why an address was refused, as the user is told; the serialised names are "not_a_url",
// "https_required" and "unusable".
enum class RelayAddressReason : std::uint8_t { NotAUrl = 0, HttpsRequired = 1, Unusable = 2 };
std::string_view relay_address_reason_name(RelayAddressReason reason);
// The sentence shown to the user.
std::string_view relay_address_reason_text(RelayAddressReason reason);

// The detailed cause behind `unusable` (and behind a scheme other than http and https, which is
// reported as `https_required`), for the log.
enum class RelayOriginError : std::uint8_t {
  HttpsRequired = 0,
  NoHost = 1,
  HostNotAscii = 2,
  HostInvalid = 3,
  PortZero = 4,
};
std::string_view relay_origin_error_text(RelayOriginError error);

// The origin, or the reason with its detail (the detail is set for every `unusable` and for the
// `https_required` of a foreign scheme).
struct OriginRuling {
  std::optional<std::string> origin;
  RelayAddressReason reason = RelayAddressReason::NotAUrl;
  std::optional<RelayOriginError> detail;
};

// The whole rule over an address as the user entered it.
OriginRuling rule_relay_origin(std::string_view address);

// "[host]" when the host holds at least one ":" and only hex digits (either case), ":" and ".";
// nothing otherwise (detail code 3). The IPv6 grammar itself is not checked.
std::optional<std::string> bracket_ipv6_literal(std::string_view host);

// A host as the origin writes it: ASCII only, lower case, an IPv6 literal in brackets, a name
// without its one trailing dot and made of non-empty labels of letters, digits, "-", "~" and "_".
// Answers the host, or the detail code that refuses it.
struct HostRuling {
  std::optional<std::string> host;
  RelayOriginError error = RelayOriginError::HostInvalid;
};
HostRuling canonical_relay_host(std::string_view host);

}  // namespace tovel::sync
