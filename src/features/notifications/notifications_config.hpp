// The `notifications` section of "config.toml": whether task reminders are on and at which time of
// day they come. The window shows the reminders; the core only keeps the choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::notifications {

inline constexpr std::string_view kNotificationsKey = "notifications";

// The section as stored, absent keys at their defaults. A stored time that is not "HH:MM" reads as
// absent: a hand-edited file never stops the settings from opening.
struct NotificationsConfig {
  bool enabled = false;
  std::optional<std::string> time_of_day;
  friend bool operator==(const NotificationsConfig&, const NotificationsConfig&) = default;
};

// Fails with Config when the section or one of its keys has the wrong type.
Result<NotificationsConfig> read_notifications_config(AppState& state);

// Writes `enabled` and `time_of_day` (the key is removed when the time is absent) under
// `[notifications]`, keeping the rest of the file as it is. Refuses a time that is not "HH:MM"
// (InvalidTimeOfDay) and a `notifications` key that is not a table, before anything is written.
Result<void> write_notifications_config(AppState& state, const NotificationsConfig& config);

// "HH:MM" for a number of minutes after midnight (below 24 hours).
std::string time_of_day_text(std::uint32_t minutes);

}  // namespace tovel::notifications
