/*
 * Wakes a waiting thread through a counter and a closed flag, both guarded by one mutex, so a
 * message sent before the wait starts is not lost.
 */
#include "features/updates/core/updates_state.hpp"

namespace tovel::updates {

void WakeChannel::send() {
  {
    std::lock_guard hold(mutex_);
    ++pending_;
  }
  cv_.notify_all();
}

// Several pending messages count as one wake-up. After close() this returns true at once, so a
// looping caller must check closed().
bool WakeChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock hold(mutex_);
  const bool woken = cv_.wait_for(hold, timeout, [this] { return pending_ > 0 || closed_; });
  pending_ = 0;
  return woken;
}

void WakeChannel::close() {
  {
    std::lock_guard hold(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::closed() const {
  std::lock_guard hold(mutex_);
  return closed_;
}

}  // namespace tovel::updates
