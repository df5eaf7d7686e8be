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
#include "kernel/command.hpp"
#include "kernel/error.hpp"

namespace tovel {
struct Env;
}

namespace tovel::app {

struct InstanceLockOutcome {
  enum class Kind { Taken, AlreadyRunning, Unlockable } kind = Kind::Taken;
  std::string error;  // the operating system's error for Unlockable
};

struct SetupOptions {
  const Env* env = nullptr;  // null: the process environment
  // Seam: the kernel's instance lock ("instance.lock" in the data root, with the restart-marker
  // wait). Until it exists the launch goes on as if the lock were taken.
  std::function<InstanceLockOutcome(const std::filesystem::path& data_root)> take_instance_lock;
};

struct SetupOutcome {
  // A refused launch: no page is loaded, every command is refused, the dialog below is shown and the
  // process exits with status 1 when it is dismissed.
  bool refused = false;
  std::string dialog_title;
  std::string dialog_body;
};

// The refusal dialog's texts in English.
std::string instance_lock_dialog_title(InstanceLockOutcome::Kind kind);
std::string instance_lock_dialog_body(InstanceLockOutcome::Kind kind, std::string_view error);

// The window background for an appearance colour scheme ("light", "dark", "auto").
std::array<std::uint8_t, 4> window_background(std::string_view color_scheme, std::optional<bool> window_is_dark);

Result<SetupOutcome> setup_app(AppHandle& app, MainWindowControl* main_window, const SetupOptions& options);

}  // namespace tovel::app
