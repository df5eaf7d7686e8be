#pragma once
// The sync thread "tovel-sync": it serves queued requests one at a time, runs rounds for the
// vaults waiting for one (requests first, vaults in the byte order of their ids), queues the
// active vault again after 30 idle seconds, lets requests through in the middle of a long round,
// and ends the session after the relay refused this device's key.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/scheduler/sync_clock.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

// The idle time after which the active vault is queued again.
inline constexpr std::chrono::seconds kActiveVaultRequeue{30};

using RequestHandler = std::function<void(AppHandle&, SyncScheduler&, SyncRequest)>;
// One vault's rounds: the vault, whether its round was asked for explicitly, the cell the round
// loop sets when a round changed something, and the callback that lets waiting requests through.
using RoundRunner = std::function<void(AppHandle&, SyncScheduler&, const std::string& vault, bool was_requested,
                                       std::uint8_t& round_changed, const std::function<void()>& serve_waiting)>;

struct SyncThreadHooks {
  // Serves one request; empty: `handle_sync_request` over the dispatch table.
  RequestHandler handle_request;
  // Runs a vault's rounds while `SyncState` is managed; empty: no round runs (the vault only leaves
  // `pending`).
  RoundRunner run_rounds;
};

// The thread body; returns only once `SyncScheduler::stop` was called. Requests still queued then
// are dropped unanswered, so their commands fail instead of waiting for ever.
void run_sync_thread(AppHandle& app, SyncScheduler& scheduler, const SyncClock& clock,
                     const SyncThreadHooks& hooks = {});

// Serves, in queue order, every queued request whose tag may run inside a round; the others stay
// where they are.
void serve_waiting_requests(AppHandle& app, SyncScheduler& scheduler, const RequestHandler& handle = {});

// The account key cached for the configured e-mail, when it was cached within the key lifetime;
// none without a configured e-mail.
Result<std::optional<Key32>> cached_account_key_for_config(SessionKeys& keys, AppState& config,
                                                           std::uint64_t now_secs);

// After the relay refused this device's key: signs out on the relay, ends the local session with
// the refusal recorded and the keys forgotten, logs the outcome and emits "sync://session-ended".
void end_refused_session(AppHandle& app, SyncScheduler& scheduler);

// Starts "tovel-sync" over the scheduler; the thread is owned by a managed state of the
// application until `stop_sync_thread`.
void start_sync_thread(AppHandle& app, std::shared_ptr<SyncScheduler> scheduler, const SyncClock& clock,
                       SyncThreadHooks hooks = {});
// Stops the thread and waits for it (the request or round in progress finishes first).
void stop_sync_thread(AppHandle& app);

}  // namespace tovel::sync
