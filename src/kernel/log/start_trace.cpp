#include "kernel/log/start_trace.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "kernel/log/log.hpp"

namespace tovel::log {

namespace {

using std::chrono::system_clock;

std::atomic<std::int64_t> main_entered_us{0};

std::int64_t epoch_us(system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
}

// When this process began, in microseconds since the epoch. /proc gives the start in clock ticks after
// boot (so as fine as one tick, usually 10 ms); the boot clock read now places it on the wall clock.
// (The boot time /proc/stat gives is cut to whole seconds: a start placed by it is up to 1 s early.)
std::optional<std::int64_t> process_start_us() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the command's closing parenthesis: state is field 3, start time field 22.
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::stoull(field);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot_now{};
  if (ticks == 0 || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot_now) != 0) return std::nullopt;
  const std::int64_t wall_now = epoch_us(system_clock::now());
  const std::int64_t since_boot_now = static_cast<std::int64_t>(boot_now.tv_sec) * 1000000 + boot_now.tv_nsec / 1000;
  const std::int64_t since_boot_start = static_cast<std::int64_t>(ticks) * 1000000 / hz;
  return wall_now - (since_boot_now - since_boot_start);
}

}  // namespace

void mark_main_entered() noexcept { main_entered_us.store(epoch_us(system_clock::now())); }

void startup_stage(std::string_view stage) { startup_stage(stage, system_clock::now()); }

namespace {

// Tenths of a millisecond are as fine as the stages are worth.
double ms_between(std::int64_t from_us, std::int64_t to_us) {
  return std::round(static_cast<double>(to_us - from_us) / 100.0) / 10.0;
}

void write_stage(std::string_view stage, std::int64_t at, std::optional<std::int64_t> process_start) {
  const std::int64_t main_at = main_entered_us.load();
  const double since_main = main_at ? ms_between(main_at, at) : -1.0;
  const double since_process = process_start ? ms_between(*process_start, at) : -1.0;
  debug(kStartupTarget, "start-up stage",
        {{"stage", stage}, {"since_process_ms", since_process}, {"since_main_ms", since_main}});
}

}  // namespace

void startup_stage(std::string_view stage, system_clock::time_point when) {
  if (!enabled(kStartupTarget, Level::Debug)) return;
  static std::once_flag once;
  static std::optional<std::int64_t> process_start;
  std::call_once(once, [] {
    try {
      process_start = process_start_us();
    } catch (...) {
      process_start.reset();
    }
    // main() began before logging could say so: its stage is written with the first one.
    if (const std::int64_t main_at = main_entered_us.load()) write_stage("main entered", main_at, process_start);
  });
  write_stage(stage, epoch_us(when), process_start);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) noexcept {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  return std::round(ms * 100.0) / 100.0;
}

}  // namespace tovel::log
