#pragma once
// The shared handle through which work reaches the sync thread: the relay client, the request
// queue and the sets of vaults waiting for a round, under one queue lock with its condition
// variable. Producers (commands, vault activation) change the state and wake the thread; only the
// sync thread takes work out.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/request.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

// What the queue lock guards. The set operations take the state with the lock held.
struct SchedulerState {
  std::deque<SyncRequest> queue;
  std::optional<std::string> active_vault;
  std::optional<std::string> in_flight;
  // Ordered by the bytes of the id, so rounds run in that order.
  std::set<std::string, std::less<>> pending;
  std::set<std::string, std::less<>> not_ready;
  std::set<std::string, std::less<>> parked;
  std::set<std::string, std::less<>> requested;
  std::optional<std::chrono::steady_clock::time_point> last_device_refresh;
  // Set only when the process (or a test's application) ends the thread.
  bool stopping = false;

  // Releases a not-ready hold, then asks for a round explicitly.
  void queue_vault_round(std::string_view vault);
  // Out of `not_ready`; a vault parked meanwhile goes back to `pending`.
  void release_not_ready(std::string_view vault);
  // The thread's own request for another round: parked while the vault is not ready.
  void requeue_round(std::string_view vault);
  // A round for the active vault, when one is set.
  void queue_active_vault();
};

class SyncScheduler {
 public:
  explicit SyncScheduler(std::shared_ptr<SharedRelayClient> relay);
  SyncScheduler(const SyncScheduler&) = delete;
  SyncScheduler& operator=(const SyncScheduler&) = delete;

  SharedRelayClient& relay_client() { return *relay_; }

  // Appends the request and wakes the thread. A poisoned queue lock is taken over as it is, so the
  // request is still queued. Once the thread was stopped the request is dropped unanswered.
  void send_request(SyncRequest request);
  // The other producers skip their change silently while the queue lock is poisoned.
  void request_round(std::string_view vault);
  // None clears the active vault (a vault already pending stays); a vault becomes the active one
  // and is asked for a round.
  void set_active_vault(const std::optional<std::string>& vault);

  // The queue lock and its condition variable, for the sync thread and the dispatcher.
  PoisonMutex<SchedulerState>& queue_lock() { return state_; }
  std::condition_variable& wake() { return wake_; }

  // Ends the thread's loop at its next turn (the exit path and tests).
  void stop();

 private:
  std::shared_ptr<SharedRelayClient> relay_;
  PoisonMutex<SchedulerState> state_;
  std::condition_variable wake_;
};

}  // namespace tovel::sync
