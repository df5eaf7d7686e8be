/*
 * Shifts a UTC instant by a clamped offset, splits it into a local date and minute, and picks the
 * date that counts as the current day. task_day reads just the stored fields, so its context
 * should come from task_day_context.
 */
#include "components/dates/task_day.hpp"

#include <algorithm>

namespace tovel::dates {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::optional<std::uint32_t> two_digits(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return static_cast<std::uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
}

}  // namespace

std::int32_t clamp_utc_offset(std::int32_t offset_minutes) {
    return std::clamp(offset_minutes, kMinUtcOffsetMinutes, kMaxUtcOffsetMinutes);
}

std::optional<std::uint32_t> parse_time_of_day(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = two_digits(text.substr(0, colon));
    const auto minute = two_digits(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return *hour * 60 + *minute;
}

TaskDayContext task_day_context(std::int64_t utc_seconds, std::int32_t offset_minutes, std::string_view day_starts) {
    TaskDayContext out;
    out.offset_minutes = clamp_utc_offset(offset_minutes);
    const std::int64_t local = utc_seconds + static_cast<std::int64_t>(out.offset_minutes) * 60;
    std::int64_t days = local / kSecondsPerDay;
    // Division truncates toward zero, so negative times need one more step down: local = -1 gives
    // quotient 0, then days = -1, second_of_day = 86399 and minute 1439. Without it the minute
    // would wrap when cast to unsigned.
    if (local % kSecondsPerDay < 0) --days;  // toward minus infinity
    const std::int64_t second_of_day = local - days * kSecondsPerDay;
    out.minute_of_day = static_cast<std::uint32_t>(second_of_day / 60);
    out.date = civil_date_from_days(days);
    out.day_start_minutes = parse_time_of_day(day_starts).value_or(0);
    return out;
}

CivilDate task_day(const TaskDayContext& context) {
    if (context.minute_of_day < context.day_start_minutes) {
        // Stepping through the day number crosses month and year ends. With a start of 04:00
        // (240), minute 239 gives the previous date and minute 240 the calendar date.
        return civil_date_from_days(days_from_civil_date(context.date) - 1);
    }
    return context.date;
}

}  // namespace tovel::dates
