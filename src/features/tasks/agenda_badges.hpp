// What the agenda shows beside a task: its badges (due state, start day, repeat, completion day,
// estimate, metadata conflict), the labels of days relative to today, and the conflict test on a
// task line's metadata. Pure functions; the JSON writers give the reply's fixed key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "components/dates/civil_date.hpp"
#include "components/dates/occurrence.hpp"

namespace tovel::tasks {

struct DayLabel {
  enum class Kind : std::uint8_t { Today, Tomorrow, Weekday, InDays, Yesterday, DaysAgo };
  Kind kind = Kind::Today;
  int weekday = 0;        // ISO 1 (Monday) .. 7, for Weekday
  std::int32_t days = 0;  // for InDays and DaysAgo
  friend bool operator==(const DayLabel&, const DayLabel&) = default;
};

// The label of a date seen from today; day counts saturate at 2147483647.
DayLabel day_label(dates::CivilDate date, dates::CivilDate today);

// The six agenda buckets in reply order.
enum class AgendaBucket : std::uint8_t { Overdue, Today, Upcoming, Undated, Done, Cancelled };
std::string_view agenda_bucket_name(AgendaBucket bucket);

enum class TaskConflict : std::uint8_t { None, CompletedAndCancelled, CompletionConflict, CancellationConflict };

// The conflict of a task line's metadata run (done and cancelled dates that disagree); none without one.
TaskConflict detect_task_conflict(std::string_view task_text);

struct Badge {
  enum class Kind : std::uint8_t {
    Overdue,
    DueToday,
    DueTomorrow,
    DueDaysAgo,
    DueInDays,
    Starts,
    Repeats,
    WontRepeat,
    Done,
    Cancelled,
    Estimate,
    CompletedAndCancelled,
    CompletionConflict,
    CancellationConflict,
  };
  Kind kind = Kind::Overdue;
  std::int32_t days = 0;                                              // Overdue, DueDaysAgo, DueInDays
  DayLabel day;                                                       // Starts, Done, Cancelled
  dates::OccurrenceRefusal cause = dates::OccurrenceRefusal::Unparseable;  // WontRepeat
  std::uint32_t hours = 0;                                            // Estimate
  std::uint32_t minutes = 0;                                          // Estimate
  friend bool operator==(const Badge&, const Badge&) = default;
};

// What the badges of one agenda row are computed from.
struct BadgeSource {
  std::optional<dates::CivilDate> scheduled;
  std::optional<dates::CivilDate> due;
  std::optional<dates::CivilDate> done;
  std::optional<dates::CivilDate> cancelled;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> estimate_min;
  TaskConflict conflict = TaskConflict::None;
};

// The row's badges in display order; `section_day` is the day the row is shown under, if any.
std::vector<Badge> build_row_badges(const BadgeSource& row, AgendaBucket bucket,
                                    std::optional<dates::CivilDate> section_day, dates::CivilDate today);

nlohmann::ordered_json day_label_json(const DayLabel& label);
nlohmann::ordered_json badge_json(const Badge& badge);
nlohmann::ordered_json badges_json(const std::vector<Badge>& badges);

}  // namespace tovel::tasks
