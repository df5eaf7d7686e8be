/*
 * Turns the answers of vault-scoped uploads into a body or a fault, and builds the paths they are
 * sent to. The judge tests the statuses with a special meaning first and leaves the rest to the
 * status mapping, whose error it wraps as transient or terminal.
 */
#include "features/sync/client/blobs/vault_operation.hpp"

#include "features/sync/relay/refusal_bodies.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

AppError upload_status_error(const RelayClient& client, long status) {
  if (status == 507) {
    log::info("tovel::sync::relay::fault", "the relay has no room for an upload", {{"status", std::int64_t{507}}});
    return AppError::relay_storage_full();
  }
  // Vault-scoped: a 410 reads as the vault replaced, not as a refusal.
  return relay_fault_to_error(classify_relay_status(status, false), client.base_url);
}

std::expected<std::string, RelayFault> judge_upload_answer(RelayClient& client, const RelayOperation& op,
                                                           const RelayHttpAnswer& answer, const Clock& clock) {
  if (auto mismatch = read_root_mismatch(answer)) return std::unexpected(RelayFault::terminal(std::move(*mismatch)));
  if (auto refusal = classify_forbidden_response(client, answer.status, answer)) {
    return std::unexpected(RelayFault::terminal(relay_fault_to_error(*refusal, client.base_url)));
  }
  if (answer.status >= 200 && answer.status <= 299) return read_relay_body(client, answer);
  // An operation without `transient_statuses` gets the same error for these three statuses, but as
  // terminal.
  if (op.transient_statuses && (answer.status == 408 || answer.status == 429 || answer.status == 503)) {
    const auto after = retry_after_seconds(answer, clock);
    // A wait named by the relay is carried in milliseconds, so 2 seconds becomes 2000; with none
    // named the fault carries no wait.
    return std::unexpected(RelayFault::transient(upload_status_error(client, answer.status),
                                                 after ? std::optional<std::chrono::milliseconds>(*after) : std::nullopt));
  }
  return std::unexpected(RelayFault::terminal(upload_status_error(client, answer.status)));
}

std::string vault_path(const VaultId& vault, std::string_view rest) {
  std::string path = "/vaults/" + encode_hex(vault);
  path += rest;
  return path;
}

}  // namespace tovel::sync
