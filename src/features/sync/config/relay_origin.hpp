// The relay origin rule as the program calls it: a relay address becomes its canonical origin
// "{scheme}://{host}:{port}" or the `RelayAddressInvalid` error that says why it can't be used.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "features/sync/config/ip_literal.hpp"
#include "features/sync/config/origin_rule.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The canonical origin of the address (white space around it is ignored; path, query and fragment
// play no part). A refusal is `RelayAddressInvalid` with its reason; an `unusable` address is also
// logged at info level as "the relay address has no usable origin" with the detail's text.
Result<std::string> relay_origin(std::string_view address);

// "[host]" for an IPv6 literal, else `RelayOriginError::HostInvalid` (code 3).
std::expected<std::string, RelayOriginError> bracket_ipv6_host(std::string_view host);

// The kernel's reason value for a reason of the rule, and back.
RelayAddressProblem relay_address_problem_of(RelayAddressReason reason);
RelayAddressReason relay_address_reason_of(RelayAddressProblem problem);

}  // namespace tovel::sync
