// The meter one vault's sync round shares with every relay call it makes: when the round began on
// the injected monotonic clock, its time limit, how many relay calls it made (one per call, however
// many attempts), and whether data moved, which tells the scheduler the vault has work left.
#pragma once

#include <chrono>
#include <cstdint>

#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::chrono::seconds kRoundLimit{120};

struct RoundClock {
  const Clock* clock = &system_clock();
  std::chrono::steady_clock::time_point started = clock->steady_now();
  std::chrono::steady_clock::duration limit = kRoundLimit;
  std::uint64_t relay_calls = 0;
  // Set by relay operations whose answers moved data; nothing in the relay client clears it.
  bool follow_up = false;

  RoundClock() = default;
  explicit RoundClock(const Clock& source) : clock(&source), started(source.steady_now()) {}

  // Time since the round began; a reading before the start counts as none.
  std::chrono::steady_clock::duration elapsed() const {
    const auto now = clock->steady_now();
    return now > started ? now - started : std::chrono::steady_clock::duration::zero();
  }
};

}  // namespace tovel::sync
