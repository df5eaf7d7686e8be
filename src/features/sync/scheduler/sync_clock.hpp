#pragma once
// The sync thread's clock: the monotonic instant and the timed wait of its idle loop, injected so
// that the 30-second re-queue is tested without waiting 30 seconds.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovel::sync {

class SyncClock {
 public:
  virtual ~SyncClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Waits on `wake` with `lock` held for at most `timeout`; returns on a notification, on the
  // time-out or spuriously, with the lock held again.
  virtual void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                        std::chrono::nanoseconds timeout) const = 0;
};

// The steady clock and the condition variable's own timed wait.
const SyncClock& system_sync_clock();

}  // namespace tovel::sync
