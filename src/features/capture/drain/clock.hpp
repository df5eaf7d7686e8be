#pragma once
// The clocks capture work reads: the wall clock (route ages, try spacing, the witness time, the
// sweep) and the monotonic clock (a record route's wait). Tests put their own in place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tovel::capture {

struct CaptureClock {
  std::function<std::int64_t()> wall_ms;  // milliseconds since the Unix epoch
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

const CaptureClock& capture_clock();
std::int64_t capture_now_ms();

// Test seam: the clock every capture routine reads until reset (nothing restores the real clocks).
void set_capture_clock_for_tests(std::optional<CaptureClock> clock);

}  // namespace tovel::capture
