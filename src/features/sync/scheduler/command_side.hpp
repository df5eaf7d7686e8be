#pragma once
// The command side of every queued sync command: build the request, queue it, wait for its
// answer without a time limit, and fail in one sentence when the sync thread dropped it. Beside it
// the two reads the sync command bodies share: one vault's in-memory sync state and the relay
// client's lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/request.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

// "sync didn't respond. Restart Tovel if this keeps happening"
AppError sync_did_not_respond();

// Queues one request of `tag` with its arguments and waits for the answer: the handler's value or
// error, or `sync_did_not_respond` when the channel closed unanswered.
SyncAnswer send_sync_request_and_wait(SyncScheduler& scheduler, std::uint8_t tag,
                                      std::unique_ptr<RequestArguments> arguments = nullptr);

// A copy of the vault's entry; none for a vault the state has never seen. "sync-state lock
// poisoned" when its lock is.
Result<std::optional<VaultSyncEntry>> read_sync_vault_state(SyncState& state, std::string_view vault);
// The entry as the command frame shows it: an absent one is the empty entry.
VaultSyncEntry entry_or_empty(std::optional<VaultSyncEntry> entry);

// The held relay client lock, or, when a holder poisoned it, "relay client lock poisoned" with
// the lock already released again.
Result<SharedRelayClient::Guard> lock_relay_client_or_fail(std::expected<SharedRelayClient::Guard, LockPoisoned> taken);

// `sync_relay_health`: the reachability's wire name after one health probe on the sync thread.
Result<Json> sync_relay_health(SyncScheduler& scheduler);

void register_sync_scheduler_commands(CommandTable& table);

}  // namespace tovel::sync

TOVEL_MANAGED_STATE(tovel::sync::SyncScheduler);
