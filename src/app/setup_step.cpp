#include "app/setup_step.hpp"

#include <iostream>

#include "kernel/config.hpp"
#include "kernel/foreign_fs.hpp"
#include "kernel/log.hpp"
#include "kernel/paths.hpp"

namespace tovel::app {

namespace {

std::string_view kind_label(InstanceLockOutcome::Kind kind) {
  return kind == InstanceLockOutcome::Kind::AlreadyRunning ? "already_running" : "unlockable";
}

SetupOutcome refuse_launch(const InstanceLockOutcome& lock, MainWindowControl* main_window) {
  SetupOutcome outcome;
  outcome.refused = true;
  outcome.dialog_title = instance_lock_dialog_title(lock.kind);
  outcome.dialog_body = instance_lock_dialog_body(lock.kind, lock.error);
  log::error("tovel::kernel::instance_lock", "refusing this launch",
             {{"refusal", outcome.dialog_title}, {"kind", kind_label(lock.kind)}});
  std::cerr << outcome.dialog_title << ": " << outcome.dialog_body << std::endl;
  // Seam: the interface language (pick_ui_language over LANGUAGE, LC_ALL, LC_MESSAGES, LANG) picks the
  // dialog's translation once the translated texts exist; English until then.
  if (main_window && main_window->exists()) main_window->hide();
  return outcome;
}

}  // namespace

std::string instance_lock_dialog_title(InstanceLockOutcome::Kind kind) {
  return kind == InstanceLockOutcome::Kind::AlreadyRunning ? "Tovel is already running"
                                                           : "Tovel could not lock its data folder";
}

std::string instance_lock_dialog_body(InstanceLockOutcome::Kind kind, std::string_view error) {
  if (kind == InstanceLockOutcome::Kind::AlreadyRunning) {
    return "Another copy of Tovel is already open on this computer. Switch to that window, or close it to start "
           "this one.";
  }
  return "Tovel locks a file in its data folder so two copies can never write to your notes at once, and this "
         "launch could not take that lock. Check that the folder exists and Tovel can write to it, then try "
         "again.\n\nThe error was: " +
         std::string(error);
}

std::array<std::uint8_t, 4> window_background(std::string_view color_scheme, std::optional<bool> window_is_dark) {
  constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
  constexpr std::array<std::uint8_t, 4> kDark{0x30, 0x34, 0x46, 0xff};
  if (color_scheme == "dark") return kDark;
  if (color_scheme == "auto") return window_is_dark.value_or(false) ? kDark : kWhite;
  return kWhite;
}

Result<SetupOutcome> setup_app(AppHandle& app, MainWindowControl* main_window, const SetupOptions& options) {
  const Env& env = options.env ? *options.env : Env::process();
  const auto data_root = resolve_data_root(data_root_sources(env), env);

  // 1. The instance lock.
  if (options.take_instance_lock) {
    const InstanceLockOutcome lock = options.take_instance_lock(data_root);
    if (lock.kind != InstanceLockOutcome::Kind::Taken) return refuse_launch(lock, main_window);
  }

  // 2. The data root's filesystem (the check logs its own warning).
  app.states().manage(std::make_shared<DataRootMount>(check_data_root_filesystem(data_root)));

  // 3. The configuration.
  auto config = load_config(env);
  if (!config) return std::unexpected(std::move(config.error()));

  // 4-5. Seams: recording the version as seen on a fresh install (updates) and resolving the key
  // bindings join here with their features.

  // 6. The window background. Seam: the appearance's colour scheme is read here once the appearance
  // settings exist; until then the window follows the desktop ("auto").
  if (main_window && main_window->exists()) {
    const auto [r, g, b, a] = window_background("auto", main_window->prefers_dark());
    if (auto error = main_window->set_background(r, g, b, a)) {
      log::warn("tovel::app", "failed to set window background", {{"err", *error}});
    }
  }

  // 7-16. Seams, in this order, as their subsystems land: sync settings and the relay-address notice;
  // the account database (open, quarantine and rebuild, or degraded); AccountStore; SyncDb,
  // UnlockedKeys, SessionKeys, SyncState; WorkspaceSessionStore, DeviceOffset; VoiceFloor;
  // VoiceRecorder; Transcriber and VoiceEngine; the notification planner's two states and
  // Reachability; the sync thread and SyncScheduler.

  // 17. The configuration store. Seam: arming the watcher on the configuration file follows it.
  app.states().manage(std::shared_ptr<AppState>(std::move(*config)));

  // 18-20. Seams: old update files, the update wake-up on "config://changed" and the thread
  // "tovel-update-check".
  return SetupOutcome{};
}

}  // namespace tovel::app
