/*
 * Carries a command over to the sync thread and back: the request takes the sending half of a
 * fresh reply channel into the scheduler, and the caller blocks on the other half. The health
 * command goes this way with nothing but its tag.
 */
#include "features/sync/scheduler/command_side.hpp"

#include <utility>

namespace tovel::sync {

AppError sync_did_not_respond() {
  return AppError::sync("sync didn't respond. Restart Tovel if this keeps happening");
}

SyncAnswer send_sync_request_and_wait(SyncScheduler& scheduler, std::uint8_t tag,
                                      std::unique_ptr<RequestArguments> arguments) {
  auto [sender, receiver] = make_reply_channel<SyncAnswer>();
  scheduler.send_request(SyncRequest{.tag = tag, .arguments = std::move(arguments), .reply = std::move(sender)});
  auto answer = receiver.wait();
  // An empty `answer` means the channel closed without a reply. An error the handler itself
  // returned sits inside the reply, so it passes this check and reaches the caller unchanged.
  if (!answer) return std::unexpected(sync_did_not_respond());
  return std::move(*answer);
}

Result<std::optional<VaultSyncEntry>> read_sync_vault_state(SyncState& state, std::string_view vault) {
  return state.read_vault(vault);
}

VaultSyncEntry entry_or_empty(std::optional<VaultSyncEntry> entry) { return entry ? std::move(*entry) : VaultSyncEntry{}; }

Result<SharedRelayClient::Guard> lock_relay_client_or_fail(std::expected<SharedRelayClient::Guard, LockPoisoned> taken) {
  // A poisoned mutex hands back no guard: its lock was released when the attempt returned.
  if (!taken) return std::unexpected(relay_client_poisoned_error());
  return std::move(*taken);
}

Result<Json> sync_relay_health(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRelayHealthTag);
}

void register_sync_scheduler_commands(CommandTable& table) {
  table.add("sync_relay_health", CommandRun::Spawned, {"scheduler"}, &sync_relay_health);
}

}  // namespace tovel::sync
