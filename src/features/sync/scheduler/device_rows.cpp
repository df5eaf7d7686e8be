#include "features/sync/scheduler/device_rows.hpp"

#include "features/sync/devices/devices.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

// The application's clock when one is managed (tests), the system's otherwise.
const Clock& clock_of(AppHandle& app, std::shared_ptr<Clock>& hold) {
  hold = app.states().get<Clock>();
  return hold ? *hold : system_clock();
}

// Records this instant as the last allowed refresh when five whole seconds have passed since the
// previous one; a clock that reads earlier than the record is not allowed either.
bool take_refresh_slot(SyncScheduler& scheduler, std::chrono::steady_clock::time_point now) {
  auto guard = scheduler.queue_lock().lock_ignoring_poison();
  auto& last = guard->last_device_refresh;
  if (last && (now < *last || now - *last < kDeviceRefreshInterval)) return false;
  last = now;
  return true;
}

SyncAnswer refresh_devices(DispatchContext& c) {
  auto cache = c.app.states().get<DeviceRosterCache>();
  if (!cache) return std::unexpected(sync_state_not_initialised());
  std::shared_ptr<Clock> hold;
  const Clock& clock = clock_of(c.app, hold);
  if (!take_refresh_slot(c.scheduler, clock.steady_now())) {
    auto cached = list_cached_devices(*c.account, *cache);
    if (!cached) return std::unexpected(std::move(cached.error()));
    return cached->to_json();
  }
  std::unique_ptr<DeviceAttestationJudge> judge;
  if (auto source = c.app.states().get<DeviceJudgeSource>(); source && source->make) {
    auto made = source->make(c.app, unix_now_secs(clock));
    if (!made) return std::unexpected(std::move(made.error()));
    judge = std::move(*made);
  }
  auto view = handle_refresh_devices_request(c.scheduler.relay_client(), *c.account,
                                             judge ? *judge : no_attestation_judge(), clock);
  if (!view) return std::unexpected(std::move(view.error()));
  store_device_list(*cache, *view, clock);
  return view->to_json();
}

SyncAnswer retire(DispatchContext& c) {
  const auto* arguments = dynamic_cast<const RetireDeviceArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the retire request carries no device"));
  // This device and text that names no device are refused before the keyring is read, so a locked
  // or unreadable keyring never hides those answers.
  if (auto target = retire_target(*c.account, arguments->actor); !target) {
    return std::unexpected(std::move(target.error()));
  }
  std::shared_ptr<Clock> hold;
  const Clock& clock = clock_of(c.app, hold);
  auto key = cached_account_key_for_config(*c.session_keys, *c.config, unix_now_secs(clock));
  if (!key) return std::unexpected(std::move(key.error()));
  const std::optional<sync_protocol::KeyView> view = *key ? std::optional((*key)->view()) : std::nullopt;
  auto retired = retire_other_device(c.scheduler.relay_client(), *c.account, arguments->actor, view, clock);
  if (!retired) return std::unexpected(std::move(retired.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

DispatchRow refresh_devices_row() {
  return DispatchRow{.tag = kRefreshDevicesTag,
                     .states = {DispatchState::AccountStore, DispatchState::SyncState, DispatchState::SyncDb,
                                DispatchState::AppState},
                     .handler = refresh_devices};
}

DispatchRow retire_device_row() {
  return DispatchRow{.tag = kRetireDeviceTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::AppState},
                     .handler = retire};
}

}  // namespace tovel::sync
