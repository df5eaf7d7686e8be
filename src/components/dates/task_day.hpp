#pragma once

// The local day of an instant: a caller's UTC offset turns a UTC time into a
// local minute and calendar date, and a configured day start decides which
// date the agenda counts as today. Pure code: the instant is given.

#include <cstdint>
#include <optional>
#include <string_view>

#include "components/dates/civil_date.hpp"

namespace tovel::dates {

// The offsets a caller may name: minus and plus 14 hours.
inline constexpr std::int32_t kMinUtcOffsetMinutes = -840;
inline constexpr std::int32_t kMaxUtcOffsetMinutes = 840;

std::int32_t clamp_utc_offset(std::int32_t offset_minutes);

// "HH:MM" on the 24-hour clock, exactly two digits each: minutes since midnight (0..1439).
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);

struct TaskDayContext {
    std::uint32_t minute_of_day = 0;      // 0..1439, local
    CivilDate date;                       // the local calendar date
    std::uint32_t day_start_minutes = 0;  // 0 when the day start text is no time of day
    std::int32_t offset_minutes = 0;      // the offset applied, after clamping
    friend bool operator==(const TaskDayContext&, const TaskDayContext&) = default;
};

TaskDayContext task_day_context(std::int64_t utc_seconds, std::int32_t offset_minutes, std::string_view day_starts);

// The agenda's today: the calendar date, or the date before it while the day has not yet started.
CivilDate task_day(const TaskDayContext& context);

}  // namespace tovel::dates
