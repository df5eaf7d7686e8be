/*
 * Answers the time from one stored value read in two ways, as the whole instant or as seconds
 * added to the system clock, with mode and value changed together under the mutex.
 */
#include "support/relay/relay_clock.hpp"

#include <chrono>

namespace tovel::test_relay {

std::int64_t RelayClock::now() const {
  std::lock_guard lock(mutex_);
  if (fixed_) return value_;
  const auto real = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return real.count() + value_;
}

void RelayClock::set_fixed(std::int64_t unix_secs) {
  std::lock_guard lock(mutex_);
  fixed_ = true;
  value_ = unix_secs;
}

void RelayClock::set_offset(std::int64_t secs) {
  std::lock_guard lock(mutex_);
  fixed_ = false;
  value_ = secs;
}

}  // namespace tovel::test_relay
