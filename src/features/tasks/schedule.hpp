// The `tasks` section of "config.toml": the journal strip switch and the schedule the agenda and the
// task edits read (how early a due task warns, how far ahead the agenda looks, when a task day begins).
// Readers decode the held document afresh on every call; setters write one key through the settings
// feature's commit and announce nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::tasks {

inline constexpr std::string_view kTasksKey = "tasks";
inline constexpr std::uint32_t kMaxScheduleDays = 365;
inline constexpr std::uint32_t kMinHorizonDays = 1;

// The schedule view: the stored values limited to what the agenda can use.
struct TasksConfig {
  std::uint32_t warning_days = 7;
  std::uint32_t horizon_days = 14;
  std::string day_starts = "00:00";
  friend bool operator==(const TasksConfig&, const TasksConfig&) = default;
};

// The section as stored, absent keys at their defaults.
struct TasksSection {
  bool journal_strip = true;
  TasksConfig config;
  friend bool operator==(const TasksSection&, const TasksSection&) = default;
};

// Fails with Config when `tasks` is not a table (an inline table reads like a `[tasks]` table) or a
// known key has the wrong type or lies outside 0..4294967295.
Result<TasksSection> read_tasks_section(AppState& state);

// The section with the limits applied: warning at most 365, horizon 1..365, an unreadable day start as "00:00".
Result<TasksConfig> read_task_schedule_config(AppState& state);

// The setters check their argument before anything is locked or written.
Result<void> set_journal_strip_shown(AppState& state, bool shown);
Result<void> set_warning_days(AppState& state, std::uint32_t days);
Result<void> set_horizon_days(AppState& state, std::uint32_t days);
Result<void> set_day_starts(AppState& state, std::string_view day_starts);

}  // namespace tovel::tasks
