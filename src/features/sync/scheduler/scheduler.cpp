/*
 * Producers change the state under the queue lock, let it go, and then notify the condition
 * variable the sync thread idles on. A vault on hold in `not_ready` gathers its follow-up rounds
 * in `parked`, while an explicit request lifts the hold and puts it in `pending`. The stop flag
 * ends the thread's loop and closes the queue to new requests.
 */
#include "features/sync/scheduler/scheduler.hpp"

#include "features/sync/scheduler/sync_clock.hpp"

namespace tovel::sync {

void SchedulerState::queue_vault_round(std::string_view vault) {
  // The hold goes first, which also empties the vault's `parked` entry. Being sets, `requested`
  // and `pending` keep one entry for repeated calls, so two quick requests give one round.
  release_not_ready(vault);
  requested.emplace(vault);
  pending.emplace(vault);
}

void SchedulerState::release_not_ready(std::string_view vault) {
  if (auto it = not_ready.find(vault); it != not_ready.end()) not_ready.erase(it);
  if (auto it = parked.find(vault); it != parked.end()) {
    parked.erase(it);
    pending.emplace(vault);
  }
}

void SchedulerState::requeue_round(std::string_view vault) {
  if (not_ready.contains(vault)) {
    parked.emplace(vault);
  } else {
    pending.emplace(vault);
  }
}

void SchedulerState::queue_active_vault() {
  if (active_vault) queue_vault_round(*active_vault);
}

SyncScheduler::SyncScheduler(std::shared_ptr<SharedRelayClient> relay) : relay_(std::move(relay)) {}

void SyncScheduler::send_request(SyncRequest request) {
  {
    auto guard = state_.lock_ignoring_poison();
    // Nobody would serve it once the thread has ended: dropping it closes the command's channel, so
    // the command fails at once instead of waiting for ever.
    if (guard->stopping) return;
    guard->queue.push_back(std::move(request));
  }
  wake_.notify_one();
}

void SyncScheduler::request_round(std::string_view vault) {
  {
    auto guard = state_.lock();
    if (!guard) return;
    (*guard)->queue_vault_round(vault);
  }
  wake_.notify_one();
}

void SyncScheduler::set_active_vault(const std::optional<std::string>& vault) {
  {
    auto guard = state_.lock();
    if (!guard) return;
    (*guard)->active_vault = vault;
    if (vault) (*guard)->queue_vault_round(*vault);
  }
  wake_.notify_one();
}

void SyncScheduler::stop() {
  {
    auto guard = state_.lock_ignoring_poison();
    // Set under the lock, so the thread cannot test the flag, miss the notification and then sleep
    // on.
    guard->stopping = true;
  }
  wake_.notify_all();
}

namespace {

class SystemSyncClock final : public SyncClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                std::chrono::nanoseconds timeout) const override {
    wake.wait_for(lock, timeout);
  }
};

}  // namespace

const SyncClock& system_sync_clock() {
  // Built once on first use and alive until process exit, so the thread may hold the reference.
  static const SystemSyncClock clock;
  return clock;
}

}  // namespace tovel::sync
