/*
 * Checks how clock text and a UTC instant turn into the calendar day that an agenda counts. Text
 * first becomes minutes after midnight, then an instant, an offset in minutes and a day-start text
 * become a context, and task_day picks the date from that context. The context keeps the plain
 * local date; only task_day moves it back when the local minute lies before the day start.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "components/dates/task_day.hpp"
#include "date_test_support.hpp"

namespace tovel::dates {
namespace {

using testing::D;

TEST(ParseTimeOfDay, TwoDigitHourAndMinuteOnTheTwentyFourHourClock) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> minutes;
    };
    // Digits alone are not enough: a missing digit, a sign, a space on either side, seconds or
    // another separator gives no value. 23:59 is the last time accepted, as 23 * 60 + 59 = 1439.
    const Case cases[] = {
        {"00:00", 0u},         {"06:00", 360u},       {"23:59", 1439u},      {"12:34", 754u},
        {"6:00", std::nullopt}, {"06:0", std::nullopt}, {"06:00:00", std::nullopt}, {"24:00", std::nullopt},
        {"12:60", std::nullopt}, {"23:60", std::nullopt}, {" 06:00", std::nullopt}, {"+6:00", std::nullopt},
        {"06.00", std::nullopt}, {"", std::nullopt},     {"0600", std::nullopt},  {"ab:cd", std::nullopt},
        {"06:00 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_time_of_day(c.text), c.minutes) << c.text;
}

TEST(TaskDayContext, LocalMinuteDateDayStartAndClampedOffset) {
    struct Case {
        std::int64_t utc;
        std::int32_t offset;
        std::string_view day_starts;
        TaskDayContext expected;
    };
    // One second before the epoch must round down to minute 1439 of the previous date, not towards
    // zero. Offsets clamp to 840 minutes either way, so 900 gives the same 02:00 as 840, and -900
    // gives 22:00 on the day before. An unreadable day start counts as 0.
    const Case cases[] = {
        {0, 0, "00:00", {0, D("1970-01-01"), 0, 0}},
        {-1, 0, "00:00", {1439, D("1969-12-31"), 0, 0}},
        // 2024-05-08T12:00Z seen from +14:00 and -12:00 falls on two different dates.
        {1715169600, 840, "06:30", {120, D("2024-05-09"), 390, 840}},
        {1715169600, -720, "bad", {0, D("2024-05-08"), 0, -720}},
        {1715169600, 900, "00:00", {120, D("2024-05-09"), 0, 840}},
        {1715169600, -900, "00:00", {1440 - 120, D("2024-05-07"), 0, -840}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(task_day_context(c.utc, c.offset, c.day_starts), c.expected) << c.utc << " " << c.offset;
    }
}

TEST(TaskDay, BeforeTheDayStartTheAgendaStillCountsThePreviousDate) {
    // 2024-05-08T03:59Z and 04:00Z at offset 0 with the day beginning at 04:00.
    const auto before = task_day_context(1715140740, 0, "04:00");
    const auto at = task_day_context(1715140800, 0, "04:00");
    EXPECT_EQ(before.date, D("2024-05-08"));
    // 03:59 is minute 239, below the start at 240, so the previous date counts. At minute 240 the
    // new day has begun: the start itself is inclusive.
    EXPECT_EQ(task_day(before), D("2024-05-07"));
    EXPECT_EQ(task_day(at), D("2024-05-08"));
    EXPECT_EQ(task_day(task_day_context(1715140740, 0, "00:00")), D("2024-05-08"));
}

}  // namespace
}  // namespace tovel::dates
