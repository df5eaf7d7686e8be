/*
 * Supplies the real clock, a hand-moved one for tests, and conversions to Unix time. The fake
 * clock keeps wall and steady time as separate atomic nanosecond counts.
 */
#include "kernel/time/clock.hpp"

namespace tovel {

using namespace std::chrono;

// Before `::`, name lookup skips functions, so this is the chrono type despite the
// `system_clock()` function below.
system_clock::time_point SystemClock::now() const { return system_clock::now(); }
steady_clock::time_point SystemClock::steady_now() const { return steady_clock::now(); }

const Clock& system_clock() {
  // Built on the first call, once even with several threads calling.
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock(system_clock::time_point start)
    : wall_ns_(duration_cast<nanoseconds>(start.time_since_epoch()).count()) {}

system_clock::time_point FakeClock::now() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(wall_ns_.load())));
}

steady_clock::time_point FakeClock::steady_now() const {
  return steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(steady_ns_.load())));
}

// Steady time stays put, so intervals don't see a wall-clock jump.
void FakeClock::set(system_clock::time_point wall) {
  wall_ns_.store(duration_cast<nanoseconds>(wall.time_since_epoch()).count());
}

void FakeClock::advance(nanoseconds by) {
  wall_ns_.fetch_add(by.count());
  steady_ns_.fetch_add(by.count());
}

std::uint64_t unix_ms_of(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A negative count cast to unsigned would become a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
}

std::uint64_t unix_secs_of(system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  // Truncates: 1999 ms gives 1 second.
  return static_cast<std::uint64_t>(duration_cast<seconds>(since).count());
}

std::uint64_t unix_now_ms(const Clock& clock) { return unix_ms_of(clock.now()); }
std::uint64_t unix_now_secs(const Clock& clock) { return unix_secs_of(clock.now()); }

}  // namespace tovel
