#pragma once
// Small pieces the endpoint operations judge their answers with, so that each operation's judge
// reads as its own order of checks.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/relay/relay_fault.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// The bearer value and the relay protocol header of an authenticated request.
inline RelayHttpRequest authed_request(RelayHttpRequest request, const std::optional<std::string>& bearer) {
  if (bearer) request.header("authorization", *bearer);
  request.header("tovel-relay", std::string(kRelayProtocolVersion));
  return request;
}

inline bool status_is_success(long status) { return status >= 200 && status <= 299; }

// A 403 with a usable refusal body ends the operation with its kind.
std::optional<RelayFault> forbidden_fault(RelayClient& client, const RelayHttpAnswer& answer);
// The ordinary terminal fault of a status outside 200 to 299: a 410 reads as a replaced vault.
RelayFault status_fault(const RelayClient& client, long status);
// The same, with a 410 read as a refusal of the account-level request.
RelayFault account_status_fault(const RelayClient& client, long status);
// 408, 429 and 503 as a transient fault with the answer's Retry-After; none for other statuses.
std::optional<RelayFault> busy_fault(const RelayClient& client, const RelayHttpAnswer& answer, const Clock& clock);
// The body of a refusal: what was read, or empty when it was cut or over its cap.
std::string_view refusal_body(const RelayHttpAnswer& answer);

// A 2xx body read under its cap and decoded; a body that does not decode is the terminal
// unreadable-response error.
template <class T>
std::expected<T, RelayFault> decode_success(const RelayClient& client, const RelayHttpAnswer& answer,
                                            const std::function<std::expected<T, AppError>(std::string_view)>& read) {
  auto body = read_relay_body(client, answer);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = read(*body);
  if (!value) return std::unexpected(RelayFault::terminal(std::move(value.error())));
  return std::move(*value);
}

}  // namespace tovel::sync
