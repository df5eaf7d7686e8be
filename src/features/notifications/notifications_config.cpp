/*
 * Moves the reminder settings between the notifications section and NotificationsConfig, with one
 * time parser judging values in both directions. Reading drops a time string that does not parse,
 * while writing refuses it before the edit is committed. A separate formatter turns minutes into
 * clock text.
 */
#include "features/notifications/notifications_config.hpp"

#include <fmt/format.h>

#include <array>

#include "components/dates/task_day.hpp"
#include "features/settings/section.hpp"

namespace tovel::notifications {

namespace {

constexpr std::array<std::string_view, 2> kFields = {"enabled", "time_of_day"};

bool is_time_of_day(std::string_view text) { return dates::parse_time_of_day(text).has_value(); }

}  // namespace

Result<NotificationsConfig> read_notifications_config(AppState& state) {
  auto view = settings::read_config_section(state, {kNotificationsKey, kFields});
  if (!view) return std::unexpected(std::move(view.error()));
  NotificationsConfig out;
  auto enabled = view->boolean("enabled", false);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  out.enabled = *enabled;
  // Two levels are tested: the outer one carries an error, the inner one is empty when no string
  // is stored.
  auto time = view->optional_string("time_of_day");
  if (!time) return std::unexpected(std::move(time.error()));
  if (*time && is_time_of_day(**time)) out.time_of_day = std::move(*time);
  return out;
}

Result<void> write_notifications_config(AppState& state, const NotificationsConfig& config) {
  if (config.time_of_day && !is_time_of_day(*config.time_of_day)) {
    return std::unexpected(AppError::invalid_time_of_day());
  }
  // Changed is reported whenever both table operations succeed, even if the values equal the
  // stored ones.
  const auto edit = [&](settings::SectionTable& table) -> Result<settings::EditOutcome> {
    if (auto r = table.set("enabled", toml::Value(config.enabled)); !r) return std::unexpected(std::move(r.error()));
    auto r = config.time_of_day ? table.set("time_of_day", toml::Value(*config.time_of_day))
                                : table.remove("time_of_day");
    if (!r) return std::unexpected(std::move(r.error()));
    return settings::EditOutcome::Changed;
  };
  return settings::commit_config_edit(state, kNotificationsKey, edit);
}

// 75 gives 01:15. Nothing wraps, so 1440 would give 24:00.
std::string time_of_day_text(std::uint32_t minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

}  // namespace tovel::notifications
