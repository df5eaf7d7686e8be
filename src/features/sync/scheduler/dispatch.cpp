/*
 * Takes one sync request from its tag to its answer. The tag selects a row, the row's managed
 * states are fetched into a context, and the offline guard or the preparation may end the request
 * before the handler runs. The outcome is then classified, may change the shared reachability, and
 * is sent to the caller last. The kit cover sweep works in the other direction: it puts a request
 * of its own into the scheduler's queue and wakes the sync thread.
 */
#include "features/sync/scheduler/dispatch.hpp"

#include <algorithm>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::features::sync::scheduler";

// Step 2: the row's states in its order; false at the first one missing.
bool fetch_states(DispatchContext& context, const std::vector<DispatchState>& states) {
  auto& registry = context.app.states();
  for (const DispatchState state : states) {
    bool found = false;
    switch (state) {
      // Each case stores the pointer in the context before testing it. The context shares
      // ownership until the request ends, so a handler may dereference without a check every state
      // its own row lists, and no others.
      case DispatchState::AccountStore: found = (context.account = registry.get<AccountStore>()) != nullptr; break;
      case DispatchState::UnlockedKeys: found = (context.unlocked = registry.get<UnlockedKeys>()) != nullptr; break;
      case DispatchState::SessionKeys: found = (context.session_keys = registry.get<SessionKeys>()) != nullptr; break;
      case DispatchState::AppState: found = (context.config = registry.get<tovel::AppState>()) != nullptr; break;
      case DispatchState::Reachability:
        found = (context.reachability = registry.get<SharedReachability>()) != nullptr;
        break;
      case DispatchState::SyncDb: found = (context.sync_db = registry.get<sync::SyncDb>()) != nullptr; break;
      case DispatchState::SyncState: found = (context.sync_state = registry.get<sync::SyncState>()) != nullptr; break;
    }
    if (!found) return false;
  }
  return true;
}

SyncAnswer run_row(DispatchContext& context, const DispatchRow& row) {
  if (!fetch_states(context, row.states)) return std::unexpected(sync_state_not_initialised());
  // The guard works only for a row that also lists `Reachability`: otherwise the pointer is null
  // here and the handler runs. `RelayUnreachable` does not stop a request, only `Offline` does.
  if (row.offline_guard && context.reachability && context.reachability->load() == Reachability::Offline) {
    return std::unexpected(AppError::offline());
  }
  if (row.prepare) {
    if (auto prepared = row.prepare(context); !prepared) return std::unexpected(std::move(prepared.error()));
  }
  SyncAnswer answer = row.handler(context);
  // The follow-up returns nothing and sees the value as const, so it cannot turn a success into a
  // failure or alter the answer.
  if (answer && row.after_success) row.after_success(context, *answer);
  return answer;
}

SyncAnswer probe_health(DispatchContext& context) {
  auto settled = probe_relay_health(context.scheduler.relay_client(), *context.reachability);
  if (!settled) return std::unexpected(std::move(settled.error()));
  return nlohmann::ordered_json(std::string(reachability_wire_name(*settled)));
}

}  // namespace

AppError sync_state_not_initialised() { return AppError::sync("sync state is not initialised"); }

DispatchResult dispatch_result_of(const SyncAnswer& answer) {
  if (answer) return DispatchResult::Success;
  return answer.error().is(AppError::Variant::RelayUnreachable) ? DispatchResult::RelayUnreachable
                                                                : DispatchResult::Failed;
}

DispatchTable::DispatchTable(std::vector<DispatchRow> rows) : rows_(std::move(rows)) {
  const auto zero = std::find_if(rows_.begin(), rows_.end(), [](const DispatchRow& r) { return r.tag == kRelayHealthTag; });
  // Without a row of tag 0 this index equals the row count, one past the end. The throw below
  // keeps such a table from being built, so `row` can index with it unchecked.
  fallback_ = static_cast<std::size_t>(zero - rows_.begin());
  if (zero == rows_.end()) throw std::logic_error("a dispatch table needs the row of tag 0");
}

const DispatchRow& DispatchTable::row(std::uint8_t tag) const {
  // The first match wins, so of two rows with the same tag the later one is never served.
  for (const auto& r : rows_) {
    if (r.tag == tag) return r;
  }
  return rows_[fallback_];
}

DispatchRow relay_health_row() {
  return DispatchRow{.tag = kRelayHealthTag, .states = {DispatchState::Reachability}, .handler = probe_health};
}

namespace {

void learn_reachability(AppHandle& app, std::uint8_t tag, DispatchResult result) {
  if (!tag_in(kReachabilityMask, tag)) return;
  if (auto reachability = app.states().get<SharedReachability>()) {
    reachability->update([result](Reachability old) { return after_request(old, result); });
  }
}

}  // namespace

DispatchResult dispatch_sync_request(AppHandle& app, SyncScheduler& scheduler, SyncRequest request,
                                     const DispatchTable& table, bool learn) {
  DispatchContext context{.app = app, .scheduler = scheduler, .request = request};
  SyncAnswer answer = run_row(context, table.row(request.tag));
  // Classified here because the send below moves `answer` away.
  const DispatchResult result = dispatch_result_of(answer);
  // Learnt before the answer goes out, so a caller reading the reachability after its answer
  // sees what this request taught.
  if (learn) learn_reachability(app, request.tag, result);
  // A command that stopped waiting gets nothing; the handler's work stays done.
  request.reply.send(std::move(answer));
  return result;
}

Reachability after_request(Reachability old, DispatchResult result) {
  switch (result) {
    case DispatchResult::Success: return Reachability::Online;
    case DispatchResult::RelayUnreachable:
      // A failed attempt never lifts `Offline`: from `Online` it leads to `RelayUnreachable`, from
      // `Offline` it stays `Offline`. Only a success leads out of `Offline` here.
      return old == Reachability::Offline ? Reachability::Offline : Reachability::RelayUnreachable;
    case DispatchResult::Failed: return old;
  }
  return old;
}

void handle_sync_request(AppHandle& app, SyncScheduler& scheduler, SyncRequest request, const DispatchTable& table) {
  (void)dispatch_sync_request(app, scheduler, std::move(request), table, true);
}

void queue_kit_cover_sweep(AppHandle& app, SyncScheduler& scheduler) {
  auto account = app.states().get<AccountStore>();
  if (!account) return;
  auto kit = recovery_kit(*account);
  // Two levels: an error means the record could not be read, and the sweep is given up with a
  // warning; a false value means there is no kit and nothing to cover.
  if (!kit) {
    log::warn(kTarget, "could not read whether this account holds a recovery kit", {{"error", kit.error().message()}});
    return;
  }
  if (!*kit) return;
  // Nobody waits for the sweep: its receiver is dropped at once.
  SyncRequest sweep{.tag = kKitCoverSweepTag, .arguments = nullptr, .reply = make_reply_channel<SyncAnswer>().first};
  {
    auto guard = scheduler.queue_lock().lock();
    if (!guard) return;
    auto& queue = (*guard)->queue;
    // The search and the push share one guard, so two callers cannot both find the queue without a
    // sweep and each add one.
    if (std::any_of(queue.begin(), queue.end(), [](const SyncRequest& r) { return r.tag == kKitCoverSweepTag; })) return;
    queue.push_back(std::move(sweep));
  }
  // Notified after the guard's scope has closed, so the woken thread does not run straight into a
  // lock still held here.
  scheduler.wake().notify_one();
}

}  // namespace tovel::sync
