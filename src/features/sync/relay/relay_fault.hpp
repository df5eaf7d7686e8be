// What went wrong with one relay attempt, and the one error a failed operation ends with: the check
// of the relay's protocol header, the classes of HTTP statuses, the relay's 403 refusal body, capped
// body reading, and the helpers that find a rejected session or a suspension inside an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "features/sync/relay/relay_client.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

inline constexpr std::uint32_t kAppRelayVersion = 2;

struct RelayFaultKind {
  enum class Kind : std::uint8_t {
    Unreachable,
    Unauthorized,
    Gone,
    Rejected,
    Busy,
    ServerError,
    Unreadable,
    UnknownVersion,
    Suspended,
    Locked,
    AccountWriteRefused,
  };
  Kind kind = Kind::ServerError;
  bool after_refresh = false;           // Unauthorized
  std::uint16_t status = 0;             // Rejected
  std::string_view reason;              // Rejected: "mismatch", "foreign", …
  std::optional<std::string> sentence;  // Suspended, cut to 256 bytes
};

// One failed attempt.
struct RelayFault {
  enum class Class : std::uint8_t { Wire, WireMidBody, Terminal, Transient };
  Class kind = Class::Terminal;
  std::optional<TransportFailure> failure;  // Wire, WireMidBody
  std::optional<AppError> error;            // Terminal, Transient
  std::optional<std::chrono::milliseconds> retry_after;  // Transient

  static RelayFault wire(TransportFailure f) { return {Class::Wire, std::move(f), std::nullopt, std::nullopt}; }
  static RelayFault wire_mid_body(TransportFailure f) {
    return {Class::WireMidBody, std::move(f), std::nullopt, std::nullopt};
  }
  static RelayFault terminal(AppError e) { return {Class::Terminal, std::nullopt, std::move(e), std::nullopt}; }
  static RelayFault transient(AppError e, std::optional<std::chrono::milliseconds> after) {
    return {Class::Transient, std::nullopt, std::move(e), after};
  }
};
// "wire", "wire-mid-body", "terminal", "transient"
std::string_view relay_fault_label(RelayFault::Class kind);

struct AuthRefusal {
  std::string kind;  // "address_unverified", "invitation_refused", "suspended", "account_write_refused"
  std::optional<std::string> sentence;
};

// The address as it may be shown or logged: without user information, which can hold a password.
std::string relay_address_for_display(std::string_view base_url);

std::optional<AppError> check_relay_protocol_version(const RelayClient& client, const RelayHttpAnswer& answer);
std::expected<RelayHttpAnswer, RelayFault> check_relay_response_header(
    const RelayClient& client, std::expected<RelayHttpAnswer, TransportFailure> result, bool presence_only);
RelayFaultKind classify_relay_status(long status, bool after_refresh);
AppError relay_fault_to_error(const RelayFaultKind& kind, std::string_view base_url);
AppError status_to_relay_fault(const RelayClient& client, long status);
std::optional<RelayFault> require_success_status(const RelayClient& client, long status);
std::optional<AuthRefusal> read_auth_refusal(const RelayHttpAnswer& answer);
std::optional<RelayFaultKind> auth_refusal_to_fault(const AuthRefusal& refusal);
std::optional<RelayFaultKind> classify_forbidden_response(RelayClient& client, long status,
                                                          const RelayHttpAnswer& answer);
// The body the agent read under the operation's cap: a body over it is unreadable (terminal), a cut
// one a mid-body wire fault.
std::expected<std::string, RelayFault> read_relay_body(const RelayClient& client, const RelayHttpAnswer& answer);
// The same body left in the answer, for a reader that parses it in place (a batch answer runs to
// tens of megabytes).
std::expected<std::string_view, RelayFault> read_relay_body_view(const RelayClient& client,
                                                                 const RelayHttpAnswer& answer);

bool error_is_session_unauthorized(const AppError& error);
// None, or the suspension with its sentence (which may itself be none).
std::optional<std::optional<std::string>> suspension_in_error(const AppError& error);
AppError error_with_context(AppError error, std::string trace_id);
AppError error_keep_context(AppError error, const AppError& replaced);

}  // namespace tovel::sync
