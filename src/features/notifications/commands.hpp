// The front end's notification commands: the settings (read and write) and the report of the
// device's UTC offset that asks for a reconcile. All run on the blocking pool.
#pragma once

#include <expected>
#include <string>

#include "features/notifications/notifications_config.hpp"
#include "kernel/command/command.hpp"

namespace tovel {

// `set_notification_settings`'s `settings`: an object whose "enabled" (boolean, false when missing)
// and "time_of_day" (text; null or missing for none) are read and other members ignored. The
// positional form `[enabled, time_of_day]` is read as well.
template <>
struct ArgTraits<notifications::NotificationsConfig> {
  static constexpr std::string_view type_name = "value";
  static std::expected<notifications::NotificationsConfig, std::string> decode(const Json& value);
};

namespace notifications {

// The reply of both settings commands: the section, the default time (the task day's start) and
// the permission, which is "unsupported" on this platform.
Result<Json> notification_settings_json(AppState& state);

}  // namespace notifications

// Registers get_notification_settings, set_notification_settings and reconcile_notifications.
void register_notification_commands(CommandTable& table);

}  // namespace tovel
