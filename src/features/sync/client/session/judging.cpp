/*
 * Turns relay answers into faults for the endpoint judges, which choose the order of the checks.
 * The functions returning an optional give nothing when the answer is not theirs, so the judge can
 * go on to its next test.
 */
#include "features/sync/client/session/judging.hpp"

namespace tovel::sync {

std::optional<RelayFault> forbidden_fault(RelayClient& client, const RelayHttpAnswer& answer) {
  if (auto refusal = classify_forbidden_response(client, answer.status, answer)) {
    return RelayFault::terminal(relay_fault_to_error(*refusal, client.base_url));
  }
  return std::nullopt;
}

RelayFault status_fault(const RelayClient& client, long status) {
  if (auto fault = require_success_status(client, status)) return std::move(*fault);
  // Reached when require_success_status finds no fault; the caller still gets a terminal one.
  return RelayFault::terminal(status_to_relay_fault(client, status));
}

RelayFault account_status_fault(const RelayClient& client, long status) {
  return RelayFault::terminal(status_to_relay_fault(client, status));
}

std::optional<RelayFault> busy_fault(const RelayClient& client, const RelayHttpAnswer& answer, const Clock& clock) {
  if (answer.status != 408 && answer.status != 429 && answer.status != 503) return std::nullopt;
  // Without a usable Retry-After the fault is still transient, but carries no delay.
  const auto after = retry_after_seconds(answer, clock);
  return RelayFault::transient(status_to_relay_fault(client, answer.status),
                               after ? std::optional<std::chrono::milliseconds>(*after) : std::nullopt);
}

std::string_view refusal_body(const RelayHttpAnswer& answer) {
  // A cut body could parse as something it is not, so none of it is handed on.
  if (answer.end != BodyEnd::Complete || answer.body.size() > kRelayDefaultBodyCap) return {};
  return answer.body;
}

}  // namespace tovel::sync
