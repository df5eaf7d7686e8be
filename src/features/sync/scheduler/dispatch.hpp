#pragma once
// How the sync thread serves one request: one table of rows (tag, the managed states the handler
// needs, the offline guard, the preparatory calls, the handler, the follow-ups after a success),
// the answer on the request's reply channel, and the reachability learnt from the outcome.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/scheduler/request.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

class SyncDb;
class SyncState;

// "sync state is not initialised": a managed state a handler needs is not registered.
AppError sync_state_not_initialised();

// 0 success; 1 a failure whose innermost error is `RelayUnreachable`; 2 any other failure.
enum class DispatchResult : std::uint8_t { Success = 0, RelayUnreachable = 1, Failed = 2 };
DispatchResult dispatch_result_of(const SyncAnswer& answer);

// The managed states a row can ask for, by their letters in the table: A U K C R D S.
enum class DispatchState : std::uint8_t {
  AccountStore,
  UnlockedKeys,
  SessionKeys,
  AppState,
  Reachability,
  SyncDb,
  SyncState,
};

// What a row's steps work with: the request and the states fetched for it (those the row did not
// ask for stay null).
struct DispatchContext {
  AppHandle& app;
  SyncScheduler& scheduler;
  SyncRequest& request;
  std::shared_ptr<AccountStore> account;
  std::shared_ptr<UnlockedKeys> unlocked;
  std::shared_ptr<SessionKeys> session_keys;
  std::shared_ptr<tovel::AppState> config;
  std::shared_ptr<SharedReachability> reachability;
  std::shared_ptr<sync::SyncDb> sync_db;
  std::shared_ptr<sync::SyncState> sync_state;
};

struct DispatchRow {
  std::uint8_t tag = kRelayHealthTag;
  std::vector<DispatchState> states;
  // Answer `Offline` without running anything while the reachability is offline.
  bool offline_guard = false;
  // Run before the handler; a failure is the request's answer.
  std::function<Result<void>(DispatchContext&)> prepare;
  std::function<SyncAnswer(DispatchContext&)> handler;
  // Run after the handler succeeded, before the answer is sent.
  std::function<void(DispatchContext&, const nlohmann::ordered_json& value)> after_success;
};

class DispatchTable {
 public:
  // The row of tag 0 must be among the rows: every tag without a row of its own is served by it.
  explicit DispatchTable(std::vector<DispatchRow> rows);
  const DispatchRow& row(std::uint8_t tag) const;

 private:
  std::vector<DispatchRow> rows_;
  std::size_t fallback_ = 0;
};

// The rows whose handlers exist.
// The relay health probe's row, which also serves every tag the table has no row for.
DispatchRow relay_health_row();
// The table the sync thread serves; built beside the rows' own units (dispatch_table.cpp), which
// include this header for the row type.
const DispatchTable& sync_dispatch_table();

// Fetches the row's states, applies the offline guard, runs the preparatory calls, the handler and
// the follow-ups, answers on the reply channel (dropping the answer when nobody waits) and
// classifies the outcome; with `learn`, the reachability update of `handle_sync_request` is made
// before the answer is sent.
DispatchResult dispatch_sync_request(AppHandle& app, SyncScheduler& scheduler, SyncRequest request,
                                     const DispatchTable& table = sync_dispatch_table(), bool learn = false);
// The dispatch, then, for tags in the reachability mask and while the reachability is managed,
// the update learnt from the outcome.
void handle_sync_request(AppHandle& app, SyncScheduler& scheduler, SyncRequest request,
                         const DispatchTable& table = sync_dispatch_table());
// The reachability after a request in the mask ended with `result`.
Reachability after_request(Reachability old, DispatchResult result);

// Queues the internal kit cover sweep (tag 38) when the signed-in account holds a recovery kit and
// none is queued yet; nobody waits for its answer.
void queue_kit_cover_sweep(AppHandle& app, SyncScheduler& scheduler);

}  // namespace tovel::sync
