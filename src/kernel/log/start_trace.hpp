#pragma once
// The start-up trace: the stages on the way from the process's start to the window showing the last
// note, each a debug record under "tovel::startup" with the milliseconds since the process began and
// since main() began. Off unless the filter asks for it (`TOVEL_LOG=info,tovel::startup=debug`);
// a stage that is filtered out costs one check.

#include <chrono>
#include <string_view>

namespace tovel::log {

inline constexpr std::string_view kStartupTarget = "tovel::startup";

// Remembers when main() began; called first thing, before logging exists.
void mark_main_entered() noexcept;

// Logs one stage, at `when` (now by default). The first stage logged also reports when main() began.
void startup_stage(std::string_view stage);
void startup_stage(std::string_view stage, std::chrono::system_clock::time_point when);

// Milliseconds from `since` to now, on the steady clock (for the cost of one step).
double elapsed_ms(std::chrono::steady_clock::time_point since) noexcept;

}  // namespace tovel::log
