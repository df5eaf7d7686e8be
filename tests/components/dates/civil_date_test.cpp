/*
 * Pins down the civil date functions: parsing, formatting, day numbers, weekdays and arithmetic at
 * the edges of the calendar. Fixed tables cover known values and refusals, and one test steps
 * through the whole range from 0000-01-01 to 9999-12-31 to check the conversions against each
 * other. Two ranges are in play: parsing and validation accept years 0 to 9999, while add_days and
 * clamped_civil_date also work back to year -9999.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "components/dates/civil_date.hpp"
#include "date_test_support.hpp"

namespace tovel::dates {
namespace {

using testing::D;

TEST(ParseIsoDate, AcceptsExactlyValidTenByteDates) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Several rejected rows are ten bytes long, such as "2024-01-1 " and "+024-01-01", so length
    // alone can't turn them away. The last row starts with a full-width digit, which takes three
    // bytes in UTF-8.
    const Case cases[] = {
        {"2024-02-29", true},  {"2023-02-29", false}, {"2000-02-29", true},  {"1900-02-29", false},
        {"10000-01-01", false}, {"2024-1-01", false},  {"0000-01-01", true},  {"0000-02-29", true},
        {"9999-12-31", true},  {"2024-04-31", false}, {"2024-04-30", true},  {"2024-00-10", false},
        {"2024-13-01", false}, {"2024-01-00", false}, {"2024-01-32", false}, {" 2024-01-01", false},
        {"2024-01-01 ", false}, {"2024/01/01", false}, {"+024-01-01", false}, {"2024-0a-01", false},
        {"2024-01-1 ", false}, {"", false},           {"２024-01-01", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_iso_date(c.text).has_value(), c.valid) << c.text;
    }
    EXPECT_EQ(parse_iso_date("0999-07-05"), (CivilDate{999, 7, 5}));
}

TEST(MakeCivilDate, ChecksRangesAndMonthLengths) {
    EXPECT_TRUE(make_civil_date(0, 2, 29));  // year 0 is a leap year
    EXPECT_FALSE(make_civil_date(-1, 1, 1));
    EXPECT_FALSE(make_civil_date(10000, 1, 1));
    EXPECT_FALSE(make_civil_date(2024, 0, 1));
    EXPECT_FALSE(make_civil_date(2024, 1, 0));
    const int lengths_2023[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m) {
        // One day past the month's length must fail; 2023 is a common year, so February ends at
        // 28.
        EXPECT_TRUE(make_civil_date(2023, m, lengths_2023[m - 1])) << m;
        EXPECT_FALSE(make_civil_date(2023, m, lengths_2023[m - 1] + 1)) << m;
    }
}

TEST(JournalDateOfPath, TakesJournalFolderOrBareDate) {
    // What follows the folder must be a date and nothing more, so an extension, a subfolder or a
    // capital J gives no date.
    EXPECT_EQ(journal_date_of_path("journal/2024-05-01"), D("2024-05-01"));
    EXPECT_EQ(journal_date_of_path("2024-05-01"), D("2024-05-01"));
    EXPECT_FALSE(journal_date_of_path("journal/2024-05-01.md"));
    EXPECT_FALSE(journal_date_of_path("notes/2024-05-01"));
    EXPECT_FALSE(journal_date_of_path("journal/"));
    EXPECT_FALSE(journal_date_of_path("journal/sub/2024-05-01"));
    EXPECT_FALSE(journal_date_of_path("Journal/2024-05-01"));
}

TEST(FormatIsoDate, PadsEveryField) {
    EXPECT_EQ(format_iso_date(D("0999-01-05")), "0999-01-05");
    EXPECT_EQ(format_iso_date(D("0000-12-31")), "0000-12-31");
    EXPECT_EQ(format_iso_date(D("2024-11-30")), "2024-11-30");
    // A negative year keeps its four digits after the sign. Such years can't be parsed, but date
    // arithmetic can produce them.
    EXPECT_EQ(format_iso_date(CivilDate{-44, 3, 15}), "-0044-03-15");
}

TEST(DayNumbers, KnownValues) {
    EXPECT_EQ(civil_date_from_days(0), D("1970-01-01"));
    EXPECT_EQ(civil_date_from_days(-1), D("1969-12-31"));
    // From 1970 to 2024 there are 54 years of 365 days plus 13 leap days: 19710 + 13 = 19723.
    EXPECT_EQ(civil_date_from_days(19723), D("2024-01-01"));
    EXPECT_EQ(days_from_civil_date(D("2000-03-01")), 11017);
    EXPECT_EQ(days_from_civil_date(D("0000-01-01")), -719528);
    EXPECT_EQ(days_from_civil_date(D("9999-12-31")), 2932896);
    // Out-of-range counts clamp to the ends; invalid dates count as day 0.
    EXPECT_EQ(civil_date_from_days(-1'000'000'000), D("0000-01-01"));
    EXPECT_EQ(civil_date_from_days(1'000'000'000), D("9999-12-31"));
    // The extreme inputs need the clamp to come before any arithmetic that could overflow.
    EXPECT_EQ(civil_date_from_days(INT64_MIN), D("0000-01-01"));
    EXPECT_EQ(civil_date_from_days(INT64_MAX), D("9999-12-31"));
    // Day 0 is also the true answer for 1970-01-01, so a caller that must tell the two apart has
    // to validate the date first.
    EXPECT_EQ(days_from_civil_date(CivilDate{2023, 2, 29}), 0);
    EXPECT_EQ(days_from_civil_date(CivilDate{-5, 1, 1}), 0);
}

// Walks every valid day by plain calendar stepping and checks the day-number
// conversions, the weekday cycle and add_days against it.
TEST(DayNumbers, AgreeWithDayByDayStepping) {
    CivilDate date{0, 1, 1};
    int weekday = 6;  // 0000-01-01 was a Saturday in the proleptic calendar
    // The range holds 3652425 days, which is 10000 years of 365.2425 days. ASSERT ends the test at
    // the first mismatch, so one error doesn't repeat for millions of days.
    for (std::int64_t n = -719528; n <= 2932896; ++n) {
        ASSERT_EQ(civil_date_from_days(n), date) << n;
        ASSERT_EQ(days_from_civil_date(date), n);
        ASSERT_EQ(iso_weekday(date), weekday) << n;
        if (n % 997 == 0) {
            // A jump of a few thousand days either way, kept inside the valid range.
            const std::int64_t k = (n % 7919) - 3000;
            // The remainder takes the sign of n, so k runs from -10918 to -3000 for negative n and
            // from -3000 to 4918 for positive n. The clamp matters near the ends, where the jump
            // would leave the range checked here.
            const std::int64_t target = std::clamp<std::int64_t>(n + k, -719528, 2932896);
            ASSERT_EQ(add_days(date, target - n), civil_date_from_days(target)) << n;
            ASSERT_EQ(days_between(D("1970-01-01"), date), n);
        }
        // Next day.
        weekday = weekday % 7 + 1;
        // The month length comes from the library, but the carry into the next month and year is
        // done by hand.
        if (date.day < days_in_month(date.year, date.month)) {
            ++date.day;
        } else if (date.month < 12) {
            ++date.month;
            date.day = 1;
        } else {
            ++date.year;
            date.month = 1;
            date.day = 1;
        }
    }
}

TEST(DateArithmetic, ExtendedRangeAndLimits) {
    // The search may step into negative years, but not past -9999..9999.
    EXPECT_EQ(add_days(D("0000-01-01"), -1), (CivilDate{-1, 12, 31}));
    EXPECT_EQ(add_days(CivilDate{-9999, 1, 1}, -1), std::nullopt);
    EXPECT_EQ(add_days(D("9999-12-31"), 1), std::nullopt);
    // 7304483 is the full distance between the two ends of the extended range, so one day more
    // gives no date.
    EXPECT_EQ(add_days(CivilDate{-9999, 1, 1}, 7'304'483), D("9999-12-31"));
    EXPECT_EQ(add_days(D("9999-12-31"), -7'304'483), (CivilDate{-9999, 1, 1}));
    EXPECT_EQ(add_days(CivilDate{-9999, 1, 1}, 7'304'484), std::nullopt);
    // A count longer than the whole range has no answer from any start date.
    EXPECT_EQ(add_days(D("1970-01-01"), 7'304'485), std::nullopt);
    EXPECT_EQ(add_days(D("1970-01-01"), -7'304'485), std::nullopt);
    EXPECT_EQ(add_days(CivilDate{2023, 2, 29}, 1), std::nullopt);  // not a date
    EXPECT_EQ(add_days(D("2024-02-28"), 1), D("2024-02-29"));
    EXPECT_EQ(add_days(D("2023-12-31"), 1), D("2024-01-01"));

    EXPECT_EQ(clamped_civil_date(2024, 4, 31), D("2024-04-30"));
    EXPECT_EQ(clamped_civil_date(2023, 2, 29), D("2023-02-28"));
    // A day that is too large drops to the month's end, but a month of 13, a day of 0 or a year
    // out of range is refused, not clamped.
    EXPECT_EQ(clamped_civil_date(2024, 2, 200), D("2024-02-29"));
    EXPECT_EQ(clamped_civil_date(-9999, 1, 1), (CivilDate{-9999, 1, 1}));
    EXPECT_FALSE(clamped_civil_date(10000, 1, 1));
    EXPECT_FALSE(clamped_civil_date(-10000, 12, 31));
    EXPECT_FALSE(clamped_civil_date(2024, 13, 1));
    EXPECT_FALSE(clamped_civil_date(2024, 1, 0));

    EXPECT_EQ(monday_of_week(D("2024-01-07")), D("2024-01-01"));  // Sunday
    EXPECT_EQ(monday_of_week(D("2024-01-01")), D("2024-01-01"));
    // 0000-01-01 is a Saturday, so its Monday lies five days back, in year -1.
    EXPECT_EQ(monday_of_week(D("0000-01-01")), (CivilDate{-1, 12, 27}));
    EXPECT_EQ(iso_weekday(D("2024-01-01")), 1);
    // An invalid date gives 0, which is outside the ISO range of 1 to 7.
    EXPECT_EQ(iso_weekday(CivilDate{2024, 13, 1}), 0);

    EXPECT_EQ(days_between(D("2024-03-01"), D("2024-02-01")), -29);
    EXPECT_FALSE(days_between(CivilDate{2024, 2, 30}, D("2024-02-01")));

    EXPECT_EQ(validate_civil_date(D("2024-02-29")), D("2024-02-29"));
    // add_days can return this kind of date, yet validation refuses negative years.
    EXPECT_FALSE(validate_civil_date(CivilDate{-1, 1, 1}));
    EXPECT_FALSE(validate_civil_date(CivilDate{2024, 6, 31}));
}

TEST(CivilDate, OrdersByYearMonthDay) {
    EXPECT_LT(D("2023-12-31"), D("2024-01-01"));
    EXPECT_LT(D("2024-01-31"), D("2024-02-01"));
    EXPECT_LT((CivilDate{-1, 12, 31}), D("0000-01-01"));
}

}  // namespace
}  // namespace tovel::dates
