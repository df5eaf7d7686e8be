#pragma once
// One vault's turn on the sync thread: the gates that decide whether it may sync now (its stores,
// a silent unlock with the cached account key, readiness, the session, reachability, an open
// lineage transition, the relay's root for its generation, its registration), the round itself,
// the heartbeat marks, the outcome's effect on the scheduler's sets, and "sync://complete".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/drive/run/round/entry.hpp"
#include "features/sync/scheduler/rounds/classification_memory.hpp"
#include "features/sync/scheduler/rounds/heartbeat_record.hpp"
#include "features/sync/scheduler/rounds/outcome.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "features/sync/scheduler/thread.hpp"

namespace tovel::sync {

// The round entry as the loop calls it; a test may pass one that records its call.
using RoundEntry = std::function<Result<bool>(const RoundInputs&, bool heartbeat_due, bool explicitly_requested)>;

// What the loop keeps between calls: the heartbeat record, the entry, the legs every round runs,
// each vault's asset totals after its last round, the instants of the password-change
// classification, and the heartbeat's relay steps.
struct RoundLoop {
  explicit RoundLoop(const Clock& clock) : heartbeat(clock), clock(&clock) {}
  HeartbeatRecord heartbeat;
  const Clock* clock;
  RoundEntry entry = enter_sync_round;
  RoundLegs legs;
  AssetTotalsMap asset_totals;
  ClassifiedInstants classified;
  HeartbeatCalls heartbeat_calls;
};

void run_vault_sync_rounds(AppHandle& app, SyncScheduler& scheduler, RoundLoop& loop, const std::string& vault,
                           bool was_requested, std::uint8_t& round_changed,
                           const std::function<void()>& serve_waiting);

// The sync thread's round hook over one loop.
RoundRunner make_round_runner(std::shared_ptr<RoundLoop> loop);

// The account key cached for the configured e-mail turned into the relay's account-write
// capability; none (after a warning) when either step fails.
std::optional<sync_protocol::Key32> seated_account_capability(SessionKeys& keys, AppState& config,
                                                              SharedRelayClient& relay, const Clock& clock,
                                                              std::string_view vault);

// Step 14's set rules for one vault under the queue lock; whether the vault was already not ready
// (meaningful for `NotReady` only).
bool apply_outcome_to_sets(SchedulerState& sets, std::string_view vault, RoundOutcome outcome);

}  // namespace tovel::sync
