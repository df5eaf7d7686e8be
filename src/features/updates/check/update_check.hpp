// The background update check: once a day (once an hour while checks fail) the thread
// "tovel-update-check" asks the update address for "latest.json", remembers the version it names,
// keeps the record of failing checks and announces every change with "updates://changed".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "features/updates/check/fetch.hpp"
#include "features/updates/core/release_version.hpp"
#include "features/updates/core/updates_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::updates {

inline constexpr std::string_view kUpdatesChanged = "updates://changed";

// Emits "updates://changed" with a null payload; a failure to emit is logged at debug level only.
void emit_updates_changed(EventSink& events);

// Stores `version` in `offered` and, when that changed it, announces the change after the lock.
void set_offered(UpdatesState& state, EventSink& events, std::optional<ReleaseVersion> version);

// `check` of [updates]; an unreadable section keeps `last_known` (and says so at warn level).
bool read_check_switch(AppState& config, bool last_known);

// The Unix day number of a wall-clock time (0 before the epoch).
std::uint64_t unix_day(std::chrono::system_clock::time_point now);

struct CheckContext {
  std::shared_ptr<UpdatesState> state;
  std::shared_ptr<AppState> config;
  std::shared_ptr<EventSink> events;
  const Clock* clock = nullptr;
  DocumentFetch fetch;
  std::string update_origin;
  ReleaseVersion build;
};

// The check loop's memory between passes.
class UpdateCheck {
 public:
  explicit UpdateCheck(CheckContext context) : ctx_(std::move(context)) {}

  // One pass of the loop: checks when a check is due, keeps the record and the state, and answers
  // how long to wait on the wake channel before the next pass (at most an hour).
  std::chrono::milliseconds pass();

 private:
  std::chrono::milliseconds switched_off();
  std::chrono::milliseconds wait_until_deadline() const;

  CheckContext ctx_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool last_switch_ = false;
};

// Runs passes until the wake channel is closed, waiting on it between passes.
void run_update_check(UpdateCheck& check, WakeChannel& wake);

// The updater's start-up: removes stale update files, creates the wake channel (woken by every
// "config://changed"), and starts "tovel-update-check". The thread ends when the application's
// managed state goes. `env` locates the update folder.
void start_update_checks(AppHandle& app, const ReleaseVersion& build, const Env& env = Env::process());

}  // namespace tovel::updates
