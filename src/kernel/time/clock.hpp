#pragma once
// Time sources. Code that reads the clock takes a `Clock&` so that tests can
// move time by hand instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for intervals and throttling.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
};

// The process's real clock.
const Clock& system_clock();

// A clock that only moves when told to. Safe to read from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void set(std::chrono::system_clock::time_point wall);
  // Moves both the wall clock and the monotonic clock forward.
  void advance(std::chrono::nanoseconds by);

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> steady_ns_{0};
};

// Whole milliseconds / seconds since the Unix epoch, truncated; 0 before the epoch.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);
std::uint64_t unix_secs_of(std::chrono::system_clock::time_point t);
std::uint64_t unix_now_ms(const Clock& clock = system_clock());
std::uint64_t unix_now_secs(const Clock& clock = system_clock());

}  // namespace tovel
