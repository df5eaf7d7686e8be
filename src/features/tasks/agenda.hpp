// The agenda of one vault for the caller's local day: every task placed in one of six buckets
// (overdue, today, upcoming by day, undated, done, cancelled), ordered, capped at 500 rows each,
// undated children folded under the open task they are nested in, and every row annotated with
// what the front end shows and edits. Each task block gives exactly one row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "components/dates/task_day.hpp"
#include "features/derived/task_rows.hpp"
#include "features/tasks/agenda_badges.hpp"
#include "features/tasks/schedule.hpp"

namespace tovel::tasks {

inline constexpr std::size_t kMaxRowsPerBucket = 500;

struct AgendaDay {
  dates::CivilDate today;       // the agenda's day: the local date, or the day before until the day starts
  dates::CivilDate local_date;  // the calendar date at the caller's offset
  std::string next_boundary;    // "YYYY-MM-DDTHH:MM:00+HH:MM", local, when the agenda day changes
};

AgendaDay agenda_day(const dates::TaskDayContext& context);

struct AgendaPlacement {
  AgendaBucket bucket = AgendaBucket::Undated;
  std::uint8_t now_class = 0;  // 1 for a todo task in today: after the tasks being done now
  std::optional<dates::CivilDate> sort_date;
  std::optional<dates::CivilDate> day;  // upcoming rows only
  std::uint32_t group_seq = 0;          // the row's seq, or the seq of the row it folds under
};

// Where a task goes on its own (without folding), given the schedule settings and today.
AgendaPlacement place_task(const derived::AgendaTaskKey& task, const TasksConfig& config, dates::CivilDate today);

// What the agenda reads beyond the keys of every task, each for just the rows that need it.
struct AgendaReads {
  // The texts of the given tasks in their order: those that may be in conflict.
  std::function<Result<std::vector<std::string>>(std::span<const derived::AgendaTaskKey* const> tasks)> contents;
  // The whole rows of the keys shown, in their order, and the outline of their notes.
  std::function<Result<derived::AgendaShown>(std::span<const derived::AgendaTaskKey* const> shown)> shown;
};

// The agenda's reads from one vault's cache.db.
AgendaReads agenda_reads_of(sqlite::Connection& conn, const derived::AgendaKeys& keys);

// The whole reply: {"day": …, "buckets": [six buckets]}, the tasks placed by their keys; the rows
// shown, their contexts and the texts conflicts are told by come from the reads. A failure of a
// read fails the reply.
Result<nlohmann::ordered_json> agenda_reply(const derived::AgendaKeys& keys, const TasksConfig& config,
                                            const dates::TaskDayContext& context, const AgendaReads& reads);

}  // namespace tovel::tasks
