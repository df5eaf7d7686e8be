/*
 * Checks for new releases on a thread of its own. `start_update_checks` builds the context and the
 * thread, and `run_update_check` then alternates a pass with a wait on the wake channel. A pass
 * reads the switch, fetches and judges the manifest when a check is due, updates the record and
 * the shared state, and answers the next wait. The offered version, the failure flag and the
 * channel live in `UpdatesState`, where the settings commands reach them too; the deadline and the
 * last switch belong to the loop alone.
 */
#include "features/updates/check/update_check.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "features/updates/check/check_record.hpp"
#include "features/updates/check/manifest.hpp"
#include "features/updates/config/updates_config.hpp"
#include "features/updates/core/build_identity.hpp"
#include "features/updates/core/update_folder.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::updates {

namespace {

using namespace std::chrono;

constexpr std::string_view kTarget = "tovel::features::updates";
constexpr seconds kHour{3600};
constexpr seconds kDay{86400};

// A failed write is just logged, so the pass still updates the state and sets its next deadline.
void write_record(const std::filesystem::path& path, const CheckRecord& record) {
  if (auto written = write_check_record(path, record); !written) {
    log::warn(kTarget, "could not record the update checks", {{"error", written.error().message()}});
  }
}

}  // namespace

void emit_updates_changed(EventSink& events) {
  try {
    events.emit(kUpdatesChanged, Json(nullptr));
  } catch (const std::exception& e) {
    log::debug(kTarget, "failed to emit updates://changed", {{"error", e.what()}});
  }
}

void set_offered(UpdatesState& state, EventSink& events, std::optional<ReleaseVersion> version) {
  // `exchange` answers the previous value, so offering the same version again announces nothing.
  if (state.offered.exchange(version) != version) emit_updates_changed(events);
}

bool read_check_switch(AppState& config, bool last_known) {
  auto loaded = load_updates_config(config);
  if (!loaded) {
    log::warn(kTarget, "could not read [updates]; the update check keeps its last setting",
              {{"error", loaded.error().message()}});
    return last_known;
  }
  return loaded->check;
}

// Whole days only: second 172799 still belongs to day 1, and second 172800 begins day 2.
std::uint64_t unix_day(system_clock::time_point now) { return unix_secs_of(now) / 86400; }

// Withdraws the offer and forgets the deadline, so the first pass that finds the switch on again
// checks at once.
milliseconds UpdateCheck::switched_off() {
  set_offered(*ctx_.state, *ctx_.events, std::nullopt);
  deadline_.reset();
  last_switch_ = false;
  return kHour;
}

// The cap makes the loop come round hourly even when the next check is a day off: a deadline five
// hours away gives one hour, one twenty minutes away gives twenty minutes.
milliseconds UpdateCheck::wait_until_deadline() const {
  const auto now = ctx_.clock->steady_now();
  if (!deadline_ || *deadline_ <= now) return milliseconds(0);
  return std::min<milliseconds>(duration_cast<milliseconds>(*deadline_ - now), kHour);
}

milliseconds UpdateCheck::pass() {
  UpdatesState& state = *ctx_.state;
  const std::uint64_t today = unix_day(ctx_.clock->now());
  // `last_switch_` starts as false, so until a pass has found the switch on, an unreadable section
  // counts as off.
  const bool on = read_check_switch(*ctx_.config, last_switch_);
  // A check is due at once after start and whenever the switch has just turned on.
  if (!deadline_ || !last_switch_) deadline_ = ctx_.clock->steady_now();

  if (!on) {
    state.last_check_failed.exchange(false);
    std::error_code ec;
    // Removing a file that is already gone sets no error, so repeated passes with the switch off
    // stay quiet.
    std::filesystem::remove(state.record_path, ec);
    if (ec) log::warn(kTarget, "could not clear the record of the update checks", {{"error", ec.message()}});
    return switched_off();
  }

  auto record = read_check_record(state.record_path);
  // With no usable record, the count of days starts today.
  if (!record) write_record(state.record_path, CheckRecord{today, 0});
  // The wait can end early, after a configuration change or at the hourly cap; such a pass goes no
  // further than the switch and the record.
  if (ctx_.clock->steady_now() < *deadline_) {
    last_switch_ = true;
    return wait_until_deadline();
  }

  // The check is due.
  std::optional<ReleaseVersion> fetched;
  auto body = ctx_.fetch(ctx_.update_origin + "/latest.json");
  if (!body) {
    log::info(kTarget, "the update check failed",
              {{"error", "the manifest could not be fetched: " + body.error().message()}});
  } else if (auto version = parse_manifest(*body); !version) {
    log::info(kTarget, "the update check failed", {{"error", "the manifest is malformed: " + version.error()}});
  } else {
    fetched = *version;
  }

  // The switch may have been turned off during the fetch, so it is read again and the answer
  // dropped before it touches the failure flag or the record.
  if (!read_check_switch(*ctx_.config, on)) return switched_off();

  // A manifest that names a release older than this build counts as a failed check, even though it
  // was fetched and parsed.
  const bool ok = fetched && *fetched >= ctx_.build;
  const bool failed_before = state.last_check_failed.exchange(!ok);
  record = read_check_record(state.record_path);
  if (ok) {
    // A second success on the same day finds the record already right and spares the write.
    if (record != CheckRecord{today, 0}) write_record(state.record_path, CheckRecord{today, 0});
    if (failed_before) emit_updates_changed(*ctx_.events);
  } else {
    if (record) {
      // The days are unsigned, so a clock set back behind the recorded day is taken as zero days
      // instead of wrapping to a huge number.
      const std::uint64_t days = today > record->day ? today - record->day : 0;
      // Failures count only from the fourteenth day on: with day 100 on record, a failure on day
      // 113 changes nothing, while one on day 114 adds one. The recorded day stays as it was, so
      // the span keeps growing until a check succeeds.
      if (days > 13) {
        const std::uint32_t failures = record->failures == UINT32_MAX ? UINT32_MAX : record->failures + 1;
        write_record(state.record_path, CheckRecord{record->day, failures});
      }
    } else {
      write_record(state.record_path, CheckRecord{today, 0});
    }
    emit_updates_changed(*ctx_.events);
  }

  // The pace depends on whether a version was read at all: a day until the next check if so, an
  // hour if not.
  if (fetched) {
    deadline_ = ctx_.clock->steady_now() + kDay;
    set_offered(state, *ctx_.events, fetched);
  } else {
    deadline_ = ctx_.clock->steady_now() + kHour;
  }
  last_switch_ = true;
  return wait_until_deadline();
}

void run_update_check(UpdateCheck& check, WakeChannel& wake) {
  while (!wake.closed()) {
    milliseconds wait{0};
    run_guarded("the update check", [&] { wait = check.pass(); });
    // A deadline less than a millisecond away is rounded down to zero; waiting at least one
    // millisecond keeps the loop from spinning.
    if (wait <= milliseconds(0)) wait = milliseconds(1);
    wake.wait_for(wait);
  }
}

namespace {

// Owns the check thread for the life of the managed state: closing the channel ends the waits and
// cancels a fetch in flight, then the thread is joined.
class UpdateCheckThread {
 public:
  UpdateCheckThread(std::shared_ptr<WakeChannel> wake, std::thread thread)
      : wake_(std::move(wake)), thread_(std::move(thread)) {}
  ~UpdateCheckThread() {
    // Closing has to come before the join, because the loop ends only on a closed channel and the
    // join would otherwise never return.
    wake_->close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<WakeChannel> wake_;
  std::thread thread_;
};

}  // namespace

}  // namespace tovel::updates

TOVEL_MANAGED_STATE(tovel::updates::UpdateCheckThread);

namespace tovel::updates {

void start_update_checks(AppHandle& app, const ReleaseVersion& build, const Env& env) {
  auto state = app.states().get<UpdatesState>();
  auto config = app.states().get<AppState>();
  if (!state || !config) {
    log::warn(kTarget, "the update check could not start", {{"error", "its state is not registered"}});
    return;
  }
  clean_old_update_files(update_folder(env), build);

  auto wake = std::make_shared<WakeChannel>();
  // Published in the state so that `set_updates_config` can wake the loop when the switch changes.
  state->wake.exchange(wake);
  // The listener holds the channel weakly: it does not prolong the channel's life and does nothing
  // once the channel is gone.
  app.listen("config://changed", [weak = std::weak_ptr<WakeChannel>(wake)](const Json&) {
    if (auto channel = weak.lock()) channel->send();
  });

  const UpdateBuild& identity = update_build();
  CheckContext context{state,
                       config,
                       app.shared_events(),
                       &system_clock(),
                       make_document_fetch(update_agent_options(identity.version_text, [wake] { return wake->closed(); })),
                       identity.update_origin,
                       build};
  std::thread thread;
  // Creating a thread can throw; the program then runs on without update checks.
  try {
    thread = std::thread([check = UpdateCheck(std::move(context)), wake]() mutable {
      set_current_thread_name("tovel-update-check");
      run_update_check(check, *wake);
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "the update check could not start", {{"error", e.what()}});
    return;
  }
  // Destroying a joinable `std::thread` ends the program, so the thread passes to an owner that
  // joins it.
  app.states().manage(std::make_shared<UpdateCheckThread>(wake, std::move(thread)));
}

}  // namespace tovel::updates
