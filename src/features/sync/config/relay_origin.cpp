/*
 * Adapts the origin rule to the program's error types. `relay_origin` moves the ruling's origin
 * out as its result, or turns the reason into the kernel's enum and wraps it in an `AppError`; the
 * finer detail is not part of that error and at most reaches the log.
 */
#include "features/sync/config/relay_origin.hpp"

#include "kernel/log/log.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::sync::config";

// The two conversions below carry the bare number from one enum to the other, so a value added or
// renumbered on one side needs its match on the other and an assertion here.
static_assert(static_cast<int>(RelayAddressProblem::NotAUrl) == static_cast<int>(RelayAddressReason::NotAUrl));
static_assert(static_cast<int>(RelayAddressProblem::HttpsRequired) ==
              static_cast<int>(RelayAddressReason::HttpsRequired));
static_assert(static_cast<int>(RelayAddressProblem::Unusable) == static_cast<int>(RelayAddressReason::Unusable));

}  // namespace

RelayAddressProblem relay_address_problem_of(RelayAddressReason reason) {
  return static_cast<RelayAddressProblem>(reason);
}

RelayAddressReason relay_address_reason_of(RelayAddressProblem problem) {
  return static_cast<RelayAddressReason>(problem);
}

Result<std::string> relay_origin(std::string_view address) {
  OriginRuling ruling = rule_relay_origin(address);
  if (ruling.origin) return std::move(*ruling.origin);
  // A foreign scheme carries detail code 0 too, but that refusal says all there is to say.
  if (ruling.reason == RelayAddressReason::Unusable && ruling.detail) {
    log::info(kTarget, "the relay address has no usable origin", {{"detail", relay_origin_error_text(*ruling.detail)}});
  }
  return std::unexpected(AppError::relay_address_invalid({.reason = relay_address_problem_of(ruling.reason)}));
}

std::expected<std::string, RelayOriginError> bracket_ipv6_host(std::string_view host) {
  auto bracketed = bracket_ipv6_literal(host);
  // The empty optional has one meaning, so one error code covers it.
  if (!bracketed) return std::unexpected(RelayOriginError::HostInvalid);
  return std::move(*bracketed);
}

}  // namespace tovel::sync
