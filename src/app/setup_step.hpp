// The setup step: run once on the main thread when the event loop has created the main window.
// It takes the instance lock (or refuses the launch), then adds the rest of the shared state and
// starts the background work of the subsystems that exist.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/run_events.hpp"
#include "kernel/command/command.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/instance_lock.hpp"

namespace tovel {
struct Env;
}

namespace tovel::app {

struct SetupOptions {
  const Env* env = nullptr;  // null: the process environment
  // Takes "instance.lock" in the data root (with the restart-marker wait); empty: the kernel's
  // acquire_instance_lock. Tests put a refusal in its place.
  std::function<std::expected<InstanceLock, LaunchRefusal>(const std::filesystem::path& data_root)> take_instance_lock;
  // Starts the background update check. Only the program turns it on: in the headless application
  // and the tools it would ask the network and announce its outcome among their events.
  bool start_update_checks = false;
};

struct SetupOutcome {
  // A refused launch: no page is loaded, every command is refused, the dialog below (in the user's
  // language) is shown and the process exits with status 1 when it is dismissed.
  bool refused = false;
  std::string dialog_title;
  std::string dialog_body;
};

// The window background for an appearance colour scheme ("light", "dark", "auto").
std::array<std::uint8_t, 4> window_background(std::string_view color_scheme, std::optional<bool> window_is_dark);

Result<SetupOutcome> setup_app(AppHandle& app, MainWindowControl* main_window, const SetupOptions& options);

}  // namespace tovel::app
