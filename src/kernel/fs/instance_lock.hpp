#pragma once
// One running copy per data root: an exclusive advisory lock on "instance.lock" in the data root,
// taken by the setup step before anything else. A copy that cannot take it refuses to start with a
// dialog in the user's language. A relaunch after an update leaves "instance.restart" behind so that
// the new copy waits a little for the old one to let go instead of refusing.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

struct Env;

// Interface languages by index; English is the default.
inline constexpr std::array<std::string_view, 4> kUiLanguageCodes = {"en-GB", "es", "fr", "de"};
inline constexpr std::size_t kUiLanguageEnglish = 0;

inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kRestartMarkerFile = "instance.restart";

// How old the restart marker may be and still make the new copy wait, how long it waits, and the
// pause between two attempts.
inline constexpr std::chrono::seconds kRestartMarkerFreshness{30};
inline constexpr std::chrono::seconds kRestartLockWait{10};
inline constexpr std::chrono::milliseconds kLockAttemptPause{50};

// The held lock: the open lock file. The setup step keeps it for the whole life of the process;
// the system releases the lock when the process ends. Destroying it closes the file (and so
// releases the lock), which only tests do.
class InstanceLock {
 public:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Why this copy may not run: another process holds the lock ("already_running", no error), or the
// lock could not be taken at all ("unlockable", with the I/O error).
struct LaunchRefusal {
  std::optional<IoError> error;
  std::string_view kind_name() const { return error ? "unlockable" : "already_running"; }
};

// Seams for the waiting loop: the clock it reads and how it pauses.
struct InstanceLockWaiting {
  const Clock* clock = &system_clock();
  std::function<void(std::chrono::nanoseconds)> sleep;  // std::this_thread::sleep_for when empty
};

std::expected<InstanceLock, LaunchRefusal> acquire_instance_lock(const std::filesystem::path& data_root);
std::expected<InstanceLock, LaunchRefusal> acquire_instance_lock(const std::filesystem::path& data_root,
                                                                 const InstanceLockWaiting& waiting);

// Whether the marker's modification time is at most 30 s before `now` (and not after it).
bool restart_marker_is_fresh(const std::filesystem::path& marker, std::chrono::system_clock::time_point now);

// The data root (resolved again) joined with "instance.restart".
std::filesystem::path instance_restart_marker_path();
std::filesystem::path instance_restart_marker_path(const Env& env);

// Writes the empty marker (modification time now). A failure is logged and ignored: the restart goes
// ahead all the same.
void write_restart_marker();
void write_restart_marker(const Env& env);

// The user's preferred locale tags, most preferred first: the entries of LANGUAGE, then the first set
// of LC_ALL, LC_MESSAGES and LANG; duplicates and empty entries are left out.
std::vector<std::string> preferred_locales(const Env& env);

// `preference` 0 follows the locales; 1 + index picks a language outright.
std::size_t pick_ui_language(std::size_t preference, const std::vector<std::string>& locales);

std::string instance_lock_dialog_title(const std::optional<IoError>& error, std::size_t language);
std::string instance_lock_dialog_body(const std::optional<IoError>& error, std::size_t language);

// Shows the refusal: the shell's GTK dialog, a recording fake in tests.
class LaunchRefusalPresenter {
 public:
  virtual ~LaunchRefusalPresenter() = default;
  // Hides the window labelled "main" when it exists.
  virtual void hide_main_window() = 0;
  // Queues a warning dialog with one OK button on the main thread. `dismissed` must be called once
  // the user closed it, and also when it could not be shown.
  virtual void show_warning(std::string title, std::string body, std::function<void()> dismissed) = 0;
};

struct RefusalOptions {
  std::vector<std::string> locales;           // the user's preferred locales
  std::function<void(int)> exit = nullptr;    // std::exit when empty
};

// Logs the refusal, writes "<English title>: <English body>\n" to standard error and shows the dialog
// in the user's language; the process exits with status 1 once the dialog is dismissed.
void refuse_launch(LaunchRefusalPresenter& presenter, const LaunchRefusal& refusal);
void refuse_launch(LaunchRefusalPresenter& presenter, const LaunchRefusal& refusal, RefusalOptions options);

}  // namespace tovel
