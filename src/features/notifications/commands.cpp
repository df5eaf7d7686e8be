/*
 * Answers the front end's calls to read and change the notification settings, and passes the
 * device's UTC offset on to the reconcile code. Both settings handlers fetch the `AppState` from
 * the app handle and end in the same JSON builder, so the reply to a write is read back from the
 * configuration rather than echoed from the input. The `ArgTraits` specialization turns the raw
 * settings argument into a config value and checks types only.
 */
#include "features/notifications/commands.hpp"

#include "components/dates/task_day.hpp"
#include "features/notifications/reconcile.hpp"
#include "features/tasks/schedule.hpp"

namespace tovel {

namespace notifications {

namespace {

// The core shows no reminder itself here; the window asks the desktop on its own.
constexpr std::string_view kPermission = "unsupported";

// Missing state becomes an error instead of a null pointer, so callers may dereference the result
// once they have checked it. The pointer is borrowed and must not be deleted.
Result<AppState*> app_state(AppHandle& app) {
  auto state = app.states().get<AppState>();
  if (!state) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, "state() called before manage() for AppState")));
  }
  return state.get();
}

Result<Json> get_notification_settings(AppHandle& app) {
  auto state = app_state(app);
  if (!state) return std::unexpected(std::move(state.error()));
  return notification_settings_json(**state);
}

// The offset is reported after the write has succeeded, so a failed write returns its error
// without asking for a reconcile.
Result<Json> set_notification_settings(NotificationsConfig settings, std::int32_t utc_offset_minutes, AppHandle& app) {
  auto state = app_state(app);
  if (!state) return std::unexpected(std::move(state.error()));
  // A section that cannot be read is reported before the new values are looked at.
  if (auto current = read_notifications_config(**state); !current) return std::unexpected(std::move(current.error()));
  if (auto written = write_notifications_config(**state, settings); !written) {
    return std::unexpected(std::move(written.error()));
  }
  report_device_offset(app, utc_offset_minutes);
  return notification_settings_json(**state);
}

// Has no result, so the front end learns of no failure from this call.
void reconcile_notifications(std::int32_t utc_offset_minutes, AppHandle& app) {
  report_device_offset(app, utc_offset_minutes);
}

}  // namespace

// Needs two sections: the default time comes from the task schedule, so an unreadable schedule
// fails this reply as well.
Result<Json> notification_settings_json(AppState& state) {
  auto config = read_notifications_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto schedule = tasks::read_task_schedule_config(state);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // A day start that does not parse counts as 0 instead of failing the reply.
  const std::uint32_t day_start = dates::parse_time_of_day(schedule->day_starts).value_or(0);
  Json out = Json::object();
  out["enabled"] = config->enabled;
  // An unset time stays null and the default is sent beside it, so a reader can tell a chosen time
  // from the fallback even when both are equal.
  out["time_of_day"] = config->time_of_day ? Json(*config->time_of_day) : Json(nullptr);
  out["default_time_of_day"] = time_of_day_text(day_start);
  out["permission"] = kPermission;
  return out;
}

}  // namespace notifications

std::expected<notifications::NotificationsConfig, std::string> ArgTraits<notifications::NotificationsConfig>::decode(
    const Json& value) {
  // A null pointer means the member was not given, which differs from a JSON null. Both input
  // forms only fill these pointers, so the type checks below exist once.
  const Json* enabled = nullptr;
  const Json* time = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("enabled"); it != value.end()) enabled = &*it;
    if (auto it = value.find("time_of_day"); it != value.end()) time = &*it;
  } else if (value.is_array()) {
    // Shorter arrays are accepted: [] sets nothing and [true] sets just `enabled`. An array of
    // three is refused with "invalid length 3".
    if (value.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct NotificationSettingsInput with 2 elements");
    }
    if (value.size() > 0) enabled = &value[0];
    if (value.size() > 1) time = &value[1];
  } else {
    return std::unexpected(detail::invalid_type(value, "struct NotificationSettingsInput"));
  }
  notifications::NotificationsConfig out;
  if (enabled != nullptr) {
    // A JSON null is an error here, whereas for the time it means none.
    if (!enabled->is_boolean()) return std::unexpected(detail::invalid_type(*enabled, "a boolean"));
    out.enabled = enabled->get<bool>();
  }
  if (time != nullptr && !time->is_null()) {
    if (!time->is_string()) return std::unexpected(detail::invalid_type(*time, "a string"));
    out.time_of_day = time->get<std::string>();
  }
  return out;
}

// The listed names are those the front end sends, in the order of the function's parameters;
// "utcOffsetMinutes" fills `utc_offset_minutes`.
void register_notification_commands(CommandTable& table) {
  using namespace notifications;
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  table.add("get_notification_settings", kBlocking, {"app"}, &get_notification_settings);
  table.add("set_notification_settings", kBlocking, {"settings", "utcOffsetMinutes", "app"}, &set_notification_settings);
  table.add("reconcile_notifications", kBlocking, {"utcOffsetMinutes", "app"}, &reconcile_notifications);
}

}  // namespace tovel
