/*
 * Keeps one process-wide pair of clocks in a function-local static, which starts as the system and
 * steady clocks and is replaced as a whole by the setter.
 */
#include "features/capture/drain/clock.hpp"

namespace tovel::capture {

namespace {

CaptureClock real_clock() {
  return CaptureClock{
      [] {
        return std::int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      },
      [] { return std::chrono::steady_clock::now(); }};
}

CaptureClock& current() {
  static CaptureClock clock = real_clock();
  return clock;
}

}  // namespace

// The reference names the static itself, so a holder sees a later replacement.
const CaptureClock& capture_clock() { return current(); }
std::int64_t capture_now_ms() { return current().wall_ms(); }

void set_capture_clock_for_tests(std::optional<CaptureClock> clock) { current() = clock ? std::move(*clock) : real_clock(); }

}  // namespace tovel::capture
