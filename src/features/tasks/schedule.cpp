/*
 * Reads and writes the four task settings held in the configuration. Reading has two stages:
 * read_tasks_section decodes the stored values and fails on a wrong type, and
 * read_task_schedule_config then pulls out-of-limit values into range. The setters are stricter,
 * refusing what the second stage would adjust, and they all end in the same commit helper.
 */
#include "features/tasks/schedule.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "components/dates/task_day.hpp"
#include "features/settings/section.hpp"
#include "kernel/config/toml_document.hpp"

namespace tovel::tasks {

namespace {

// The same four names are used by the reads in read_tasks_section and by the setters, so a renamed
// key has to change in all three places.
constexpr std::array<std::string_view, 4> kFields = {"journal_strip", "warning_days", "horizon_days", "day_starts"};

// The range is checked on the signed value before the cast, where -1 would otherwise wrap to
// 4294967295. A count such as 400 passes here; the limit of 365 is applied later, in
// read_task_schedule_config.
Result<std::uint32_t> day_count(const settings::SectionView& view, std::string_view field, std::uint32_t fallback) {
  auto value = view.integer(field, fallback);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(AppError::config(fmt::format("invalid value for {}: {} is not between 0 and {}",
                                                        view.field_path(field), *value,
                                                        std::numeric_limits<std::uint32_t>::max())));
  }
  return static_cast<std::uint32_t>(*value);
}

// A missing key gives the fallback, but a key of another type is an error. The text itself is not
// checked here, so an unreadable time still decodes.
Result<std::string> text_field(const settings::SectionView& view, std::string_view field, std::string_view fallback) {
  const toml::Value* value = view.find(field);
  if (value == nullptr) return std::string(fallback);
  if (const std::string* text = value->as_string()) return *text;
  return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected a string, found {}",
                                                      view.field_path(field), settings::value_type_name(*value))));
}

Result<void> commit(AppState& state, std::string_view field, toml::Value value) {
  return settings::commit_config_value(state, kTasksKey, field, std::move(value));
}

}  // namespace

Result<TasksSection> read_tasks_section(AppState& state) {
  auto raw = state.snapshot(kTasksKey);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Unlike the sections that also read an array of values, only a table is a `tasks` section.
  if (*raw && (*raw)->as_table() == nullptr) {
    return std::unexpected(AppError::config(fmt::format("invalid type for `{}`: expected a table, found {}",
                                                        kTasksKey, settings::value_type_name(**raw))));
  }
  auto view = settings::section_view({kTasksKey, kFields}, *raw);
  if (!view) return std::unexpected(std::move(view.error()));
  TasksSection out;
  auto strip = view->boolean("journal_strip", true);
  if (!strip) return std::unexpected(std::move(strip.error()));
  out.journal_strip = *strip;
  // The fallback is the value `out` already holds, which keeps the defaults in the struct alone.
  auto warning = day_count(*view, "warning_days", out.config.warning_days);
  if (!warning) return std::unexpected(std::move(warning.error()));
  out.config.warning_days = *warning;
  auto horizon = day_count(*view, "horizon_days", out.config.horizon_days);
  if (!horizon) return std::unexpected(std::move(horizon.error()));
  out.config.horizon_days = *horizon;
  auto day_starts = text_field(*view, "day_starts", out.config.day_starts);
  if (!day_starts) return std::unexpected(std::move(day_starts.error()));
  out.config.day_starts = std::move(*day_starts);
  return out;
}

// Adjusts only the returned copy; the stored values stay as they are. Example: a stored warning of
// 400, a horizon of 0 and an unreadable day start come back as 365, 1 and "00:00".
Result<TasksConfig> read_task_schedule_config(AppState& state) {
  auto section = read_tasks_section(state);
  if (!section) return std::unexpected(std::move(section.error()));
  TasksConfig config = std::move(section->config);
  config.warning_days = std::min(config.warning_days, kMaxScheduleDays);
  // Zero needs its own case, since std::min alone would let it through.
  config.horizon_days = config.horizon_days == 0 ? kMinHorizonDays : std::min(config.horizon_days, kMaxScheduleDays);
  if (!dates::parse_time_of_day(config.day_starts)) config.day_starts = "00:00";
  return config;
}

Result<void> set_journal_strip_shown(AppState& state, bool shown) {
  return commit(state, "journal_strip", toml::Value(shown));
}

// Zero is accepted here, unlike for the horizon, and 366 is the first value refused.
Result<void> set_warning_days(AppState& state, std::uint32_t days) {
  if (days > kMaxScheduleDays) {
    return std::unexpected(AppError::config(fmt::format("`warning_days` is more than {}", kMaxScheduleDays)));
  }
  // Widened because TOML integers are signed 64-bit; the range check above keeps the value small.
  return commit(state, "warning_days", toml::Value(static_cast<std::int64_t>(days)));
}

Result<void> set_horizon_days(AppState& state, std::uint32_t days) {
  if (days < kMinHorizonDays || days > kMaxScheduleDays) {
    return std::unexpected(AppError::config(
        fmt::format("`horizon_days` is not between {} and {}", kMinHorizonDays, kMaxScheduleDays)));
  }
  return commit(state, "horizon_days", toml::Value(static_cast<std::int64_t>(days)));
}

// Uses the same parser as read_task_schedule_config, so a text accepted here is not replaced by
// "00:00" when it is read back.
Result<void> set_day_starts(AppState& state, std::string_view day_starts) {
  if (!dates::parse_time_of_day(day_starts)) return std::unexpected(AppError::invalid_time_of_day());
  return commit(state, "day_starts", toml::Value(std::string(day_starts)));
}

}  // namespace tovel::tasks
