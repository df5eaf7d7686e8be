// Restarting into an installed update: the restart marker, the exit with the restart code through the
// shell, and the relaunch that follows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "features/updates/core/install_state.hpp"
#include "features/updates/core/updates_state.hpp"
#include "kernel/command/command.hpp"

namespace tovel::updates {

// The exit code of a restart into an installed update (the largest signed 32-bit value).
inline constexpr int kUpdateRestartCode = 2147483647;

// What the restart asks of the application shell (registered by the shell as managed state).
class RestartExit {
 public:
  virtual ~RestartExit() = default;
  // Asks the event loop to exit with `code`, through the normal exit steps; false when the request
  // cannot reach the loop.
  virtual bool request_exit(int code) = 0;
  // The fallback when the loop cannot be reached: clean up and start the program again now.
  [[noreturn]] virtual void relaunch_now() = 0;
};

// The body of restart_to_update: only an Installed update leads to the marker (written with `write_marker`)
// and the exit; any other state answers failed/notOffered and nothing happens.
UpdatePhase restart_to_update(UpdatesState& state, RestartExit* exit, const std::function<void()>& write_marker);

// The program a relaunch starts: the file `APPIMAGE` names when set (the running executable lives
// inside the old image's mount), else this executable.
std::filesystem::path relaunch_target(const std::optional<std::string>& appimage);

// Replaces this process with a fresh start of the program, with the same arguments and environment.
// Returns only when that failed (the error is logged).
void relaunch_program();

}  // namespace tovel::updates

TOVEL_MANAGED_STATE(tovel::updates::RestartExit);
