/*
 * Tests how a recurrence rule, a task's scheduled and due dates and the day it was completed or
 * skipped give the next dates and the rule text to store. Tables cover ordinary rules, calendar
 * edges and each kind of refusal, and the smaller search steps are tested on their own. The last
 * part draws 10000 random cases and compares next_occurrence with a slow reference that walks the
 * calendar day by day. That reference has its own month lengths, weekdays and day numbers, so that
 * a mistake in the library's date code isn't repeated in the expected answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "components/dates/occurrence.hpp"
#include "date_test_support.hpp"

namespace tovel::dates {
namespace {

using testing::D;

// One case with a scheduled date and no due date. The text columns hold views, so they must refer
// to storage that outlives the row, as string literals do.
struct Row {
    std::string_view rule;
    std::string_view scheduled;
    std::string_view effective;
    std::string_view next;
    std::string_view rule_after;  // canonical text for the next occurrence
};

void expect_rows(const std::vector<Row>& rows, bool keep_count = false) {
    for (const auto& row : rows) {
        const auto result = next_occurrence(row.rule, D(row.scheduled), std::nullopt, D(row.effective), keep_count);
        // A failed ASSERT returns from this helper, so the remaining rows are skipped but the
        // calling test goes on.
        ASSERT_TRUE(result) << row.rule << " from " << row.scheduled << " on " << row.effective << ": "
                            << occurrence_refusal_name(result.error());
        EXPECT_EQ(result->scheduled, D(row.next)) << row.rule << " from " << row.scheduled << " on " << row.effective;
        EXPECT_FALSE(result->due);
        EXPECT_EQ(result->rule_text, row.rule_after) << row.rule;
    }
}

TEST(NextOccurrence, ReferenceRows) {
    // Every 3 days from January 1 gives the 4th and 7th, so completing on the 5th leads to the
    // 7th. Completing early, on January 5 for a task of the 10th, still moves on to the 11th. A
    // bare "every month" is stored with its day, here the 31st, so that a short February doesn't
    // lose it for March.
    expect_rows({
        {"every day", "2024-01-10", "2024-01-05", "2024-01-11", "every day"},
        {"every 3 days", "2024-01-01", "2024-01-05", "2024-01-07", "every 3 days"},
        {"every 2 weeks on monday", "2024-01-01", "2024-01-09", "2024-01-15", "every 2 weeks on monday"},
        {"every week on monday, thursday", "2024-01-01", "2024-01-01", "2024-01-04", "every week on monday, thursday"},
        {"every month", "2024-01-31", "2024-01-31", "2024-02-29", "every month on the 31st"},
        {"every month on the 31st", "2024-02-29", "2024-02-29", "2024-03-31", "every month on the 31st"},
        {"every year", "2024-02-29", "2024-02-29", "2025-02-28", "every year on february 29"},
        {"every day when done", "2024-01-01", "2024-03-10", "2024-03-11", "every day when done"},
        {"every month when done", "2024-01-15", "2024-01-31", "2024-02-29", "every month when done"},
        {"every day for 3 times", "2024-01-01", "2024-01-01", "2024-01-02", "every day for 2 times"},
    });
    // With keep_count set, as for a skipped task, the remaining count stays at 3.
    expect_rows({{"every day for 3 times", "2024-01-01", "2024-01-01", "2024-01-02", "every day for 3 times"}},
                /*keep_count=*/true);
}

TEST(NextOccurrence, CalendarEdges) {
    // Steps are counted from the scheduled date, not the effective one. Every 5 months from
    // January 10 gives June 10 and November 10, so an effective day of August 1 leads to November
    // 10. Every 4 years from 2096 reaches 2100, which is not a leap year, so February 29 becomes
    // the 28th.
    expect_rows({
        // Overdue tasks jump past the effective day and keep their alignment.
        {"every 3 days", "2024-01-01", "2024-01-31", "2024-02-03", "every 3 days"},
        {"every week", "2023-12-25", "2024-03-01", "2024-03-04", "every week"},
        // Strictly after: a Monday in an active week goes to the next active Monday.
        {"every week on monday", "2024-01-01", "2024-01-08", "2024-01-15", "every week on monday"},
        {"every 2 weeks on monday", "2024-01-01", "2024-01-15", "2024-01-29", "every 2 weeks on monday"},
        // 2024-01-03 is a Wednesday in an active week.
        {"every 2 weeks on monday, friday", "2024-01-03", "2024-01-03", "2024-01-05", "every 2 weeks on monday, friday"},
        {"every 2 weeks on monday, friday", "2024-01-03", "2024-01-06", "2024-01-15", "every 2 weeks on monday, friday"},
        // Weeks across a year end.
        {"every week on sunday", "2024-12-29", "2024-12-29", "2025-01-05", "every week on sunday"},
        {"every 3 weeks on tuesday", "2024-12-17", "2024-12-31", "2025-01-07", "every 3 weeks on tuesday"},
        // Month ends and leap years.
        {"every month on the 31st", "2023-01-31", "2023-01-31", "2023-02-28", "every month on the 31st"},
        {"every month on the 31st", "2024-01-31", "2024-01-31", "2024-02-29", "every month on the 31st"},
        {"every month on the 31st", "2024-04-30", "2024-04-30", "2024-05-31", "every month on the 31st"},
        {"every month on the last day", "2024-02-29", "2024-02-29", "2024-03-31", "every month on the last day"},
        {"every month on the last day", "2023-12-31", "2023-12-31", "2024-01-31", "every month on the last day"},
        {"every month on the last friday", "2024-03-29", "2024-03-29", "2024-04-26", "every month on the last friday"},
        {"every 2 months on the last sunday", "2024-11-24", "2024-11-24", "2025-01-26", "every 2 months on the last sunday"},
        {"every month on the 15th", "2024-12-15", "2024-12-20", "2025-01-15", "every month on the 15th"},
        {"every 12 months", "2024-05-15", "2024-05-15", "2025-05-15", "every 12 months on the 15th"},
        {"every 5 months", "2024-01-10", "2024-08-01", "2024-11-10", "every 5 months on the 10th"},
        // Yearly rules and February 29.
        {"every year on february 29", "2024-02-29", "2024-02-29", "2025-02-28", "every year on february 29"},
        {"every year on february 29", "2025-02-28", "2025-02-28", "2026-02-28", "every year on february 29"},
        {"every year on february 29", "2027-02-28", "2027-02-28", "2028-02-29", "every year on february 29"},
        {"every 4 years on february 29", "2096-02-29", "2096-02-29", "2100-02-28", "every 4 years on february 29"},
        {"every year on december 31", "2024-12-31", "2024-12-31", "2025-12-31", "every year on december 31"},
        {"every 2 years", "2020-07-04", "2023-01-01", "2024-07-04", "every 2 years on july 4"},
        // A yearly rule whose day is before the task date in the first year.
        {"every year on march 1", "2024-05-01", "2024-05-01", "2025-03-01", "every year on march 1"},
        // Until bound: an occurrence on the until day is allowed.
        {"every day until 2024-01-10", "2024-01-09", "2024-01-09", "2024-01-10", "every day until 2024-01-10"},
        // Years at the edges of the calendar.
        {"every day", "0000-01-01", "0000-01-01", "0000-01-02", "every day"},
        {"every week on monday", "0000-01-01", "0000-01-01", "0000-01-03", "every week on monday"},
        {"every day", "9999-12-30", "9999-12-30", "9999-12-31", "every day"},
        {"every month on the 31st", "9999-11-30", "9999-11-30", "9999-12-31", "every month on the 31st"},
    });
}

TEST(NextOccurrence, BoundsAndCounts) {
    // A count of 1 means the occurrence being completed is the last, so there is no next one.
    const auto spent = next_occurrence("every day for 1 time", D("2024-01-01"), std::nullopt, D("2024-01-01"), false);
    EXPECT_EQ(spent.error(), OccurrenceRefusal::BoundSpent);

    const auto skipped = next_occurrence("every day for 1 time", D("2024-01-01"), std::nullopt, D("2024-01-01"), true);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->rule_text, "every day for 1 time");
    // Skipping doesn't use up the last occurrence; the date moves on and the count stays.
    EXPECT_EQ(skipped->scheduled, D("2024-01-02"));

    const auto to_one = next_occurrence("every day for 2 times", D("2024-01-01"), std::nullopt, D("2024-01-01"), false);
    ASSERT_TRUE(to_one);
    EXPECT_EQ(to_one->rule_text, "every day for 1 time");

    // The next day would be January 11, one past the until date.
    const auto past = next_occurrence("every day until 2024-01-10", D("2024-01-10"), std::nullopt, D("2024-01-10"), false);
    EXPECT_EQ(past.error(), OccurrenceRefusal::PastUntil);
}

TEST(NextOccurrence, MovesBothDatesKeepingTheirDistance) {
    const auto both = next_occurrence("every week", D("2024-01-10"), D("2024-01-12"), D("2024-01-10"), false);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->scheduled, D("2024-01-17"));
    // Due was two days after scheduled, and 17 + 2 gives the 19th.
    EXPECT_EQ(both->due, D("2024-01-19"));

    // A due date before the scheduled one keeps its (negative) distance.
    const auto before = next_occurrence("every month", D("2024-01-31"), D("2024-01-29"), D("2024-01-31"), false);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->scheduled, D("2024-02-29"));
    // The distance is applied to the new scheduled date after the month end has been clamped:
    // February 29 minus 2 days is the 27th.
    EXPECT_EQ(before->due, D("2024-02-27"));

    // With no scheduled date, the due date takes its place as the start of the search, and the
    // result leaves scheduled empty.
    const auto due_only = next_occurrence("every week", std::nullopt, D("2024-01-12"), D("2024-01-10"), false);
    ASSERT_TRUE(due_only);
    EXPECT_FALSE(due_only->scheduled);
    EXPECT_EQ(due_only->due, D("2024-01-19"));

    // A due date pushed past the calendar's end refuses rather than wrapping.
    const auto overflow = next_occurrence("every day", D("9999-12-01"), D("9999-12-31"), D("9999-12-01"), false);
    // Scheduled would move to 9999-12-02, but the due date 30 days later would fall in year 10000.
    EXPECT_EQ(overflow.error(), OccurrenceRefusal::DomainEdge);
}

TEST(NextOccurrence, Refusals) {
    struct Case {
        std::string_view rule;
        std::optional<CivilDate> scheduled, due, effective;
        bool keep_count;
        OccurrenceRefusal refusal;
    };
    // The early rows also fix the order of the checks. With nothing given, an unreadable rule is
    // reported before a missing date, and a missing date before a missing effective day. A spent
    // count without an effective day is reported as NoEffectiveDate.
    const Case cases[] = {
        {"every fortnight", std::nullopt, std::nullopt, std::nullopt, false, OccurrenceRefusal::Unparseable},
        {"every day", std::nullopt, std::nullopt, std::nullopt, false, OccurrenceRefusal::NoDate},
        {"every day", D("2024-01-01"), std::nullopt, std::nullopt, false, OccurrenceRefusal::NoEffectiveDate},
        {"every day for 1 time", D("2024-01-01"), std::nullopt, std::nullopt, false, OccurrenceRefusal::NoEffectiveDate},
        {"every year", D("9999-06-01"), std::nullopt, D("9999-06-01"), false, OccurrenceRefusal::DomainEdge},
        {"every day", D("9999-12-31"), std::nullopt, D("9999-12-31"), false, OccurrenceRefusal::DomainEdge},
        {"every week on monday", D("9999-12-31"), std::nullopt, D("9999-12-31"), false, OccurrenceRefusal::DomainEdge},
        {"every month on the last day", D("9999-12-31"), std::nullopt, D("9999-12-31"), false, OccurrenceRefusal::DomainEdge},
        {"every 9999 days", D("5000-01-01"), std::nullopt, D("9990-01-01"), false, OccurrenceRefusal::DomainEdge},
        {"every day when done", D("2024-01-01"), std::nullopt, CivilDate{2024, 2, 30}, false, OccurrenceRefusal::DomainEdge},
        {"every day when done", D("2024-01-01"), std::nullopt, CivilDate{-3, 1, 1}, false, OccurrenceRefusal::DomainEdge},
        {"every day", CivilDate{2023, 2, 29}, std::nullopt, D("2024-01-01"), false, OccurrenceRefusal::DomainEdge},
        {"every day until 2024-01-10", D("2024-01-10"), std::nullopt, D("2024-01-10"), true, OccurrenceRefusal::PastUntil},
        {"every day until 2024-01-10", D("2024-01-01"), std::nullopt, D("2024-03-01"), false, OccurrenceRefusal::PastUntil},
    };
    // In the row with 9999-day steps, step 182 falls 2742 days before 9990-01-01 and step 183
    // falls 7257 days after it, past the 3651 days left in the calendar.
    for (const auto& c : cases) {
        const auto result = next_occurrence(c.rule, c.scheduled, c.due, c.effective, c.keep_count);
        ASSERT_FALSE(result) << c.rule;
        EXPECT_EQ(result.error(), c.refusal) << c.rule;
    }
}

TEST(NextOccurrence, RefusalNames) {
    const std::string_view names[] = {"unparseable", "no_date",    "no_effective_date",
                                      "bound_spent", "past_until", "domain_edge"};
    for (int i = 0; i < 6; ++i) {
        // The cast ties the enumerators to the values 0 to 5 in the order of the names above.
        // Reordering or adding one means changing this list, and the six counters in the property
        // test as well.
        const auto refusal = static_cast<OccurrenceRefusal>(i);
        EXPECT_EQ(occurrence_refusal_name(refusal), names[i]);
        EXPECT_EQ(occurrence_refusal_from_name(names[i]), refusal);
    }
    // The lookup is case-sensitive, and an unknown name gives no value.
    EXPECT_FALSE(occurrence_refusal_from_name("Domain_edge"));
}

TEST(SearchSteps, DayGridAndShifts) {
    EXPECT_EQ(next_on_day_grid(D("2024-01-01"), D("2024-01-01"), 3), D("2024-01-04"));
    // The result is the first grid day strictly after the second date: from the 3rd it is the 4th,
    // but from the 4th, itself on the grid, it is the 7th.
    EXPECT_EQ(next_on_day_grid(D("2024-01-01"), D("2024-01-03"), 3), D("2024-01-04"));
    EXPECT_EQ(next_on_day_grid(D("2024-01-01"), D("2024-01-04"), 3), D("2024-01-07"));
    // A from date before the anchor still lands on the grid (floor division).
    EXPECT_EQ(next_on_day_grid(D("2024-01-10"), D("2024-01-05"), 3), D("2024-01-07"));
    // The distance here is -3 days, or step -1, so the next step is 0, the anchor itself. In the
    // row above, -5 / 3 rounds down to -2 and the next step is -1, January 7; rounding toward zero
    // would skip to the 10th.
    EXPECT_EQ(next_on_day_grid(D("2024-01-10"), D("2024-01-07"), 3), D("2024-01-10"));
    // A step of zero is refused, as it would never move forward.
    EXPECT_FALSE(next_on_day_grid(D("2024-01-01"), D("2024-01-02"), 0));
    EXPECT_FALSE(next_on_day_grid(D("9999-12-31"), D("9999-12-31"), 1));

    // The due date moves by the distance from the second date to the third, here one day.
    EXPECT_EQ(shift_due_date(D("2024-03-01"), D("2024-02-28"), D("2024-02-29")), D("2024-03-02"));
    EXPECT_FALSE(shift_due_date(D("2024-03-01"), CivilDate{2024, 2, 30}, D("2024-02-29")));
    // One day back from 0000-01-01 is a date add_days can express, but a due date before year 0 is
    // refused.
    EXPECT_FALSE(shift_due_date(D("0000-01-01"), D("2024-01-02"), D("2024-01-01")));

    // A bare month or year count takes its day from the anchor. Without this, January 31 would
    // become February 29 and then stay on the 29th.
    EXPECT_EQ(anchor_cadence(Cadence{Cadence::Bare{3, RecurrenceUnit::Month}}, D("2024-01-31")),
              (Cadence{Cadence::Monthly{3, MonthDaySpec{MonthDaySpec::Day{31}}}}));
    EXPECT_EQ(anchor_cadence(Cadence{Cadence::Bare{2, RecurrenceUnit::Year}}, D("2024-02-29")),
              (Cadence{Cadence::Yearday{2, 2, 29}}));
    const Cadence weekly{Cadence::Bare{2, RecurrenceUnit::Week}};
    // Steps of whole weeks keep the weekday by themselves, so a weekly rule is left unchanged.
    EXPECT_EQ(anchor_cadence(weekly, D("2024-02-29")), weekly);
}

// ---- Property test against a day-by-day search ----
//
// The reference walks the calendar one day at a time from the anchor, with its
// own day counting, and takes the first day after `from` that the rule names.

struct RefDay {
    // Plain ints keep the reference's arithmetic out of CivilDate's narrow fields.
    int y, m, d;
};

int ref_month_length(int y, int m) {
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The leap rule is written out again here, not taken from the library: 2000 is a leap year,
    // 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : lengths[m - 1];
}

void ref_step(RefDay& day) {
    if (day.d < ref_month_length(day.y, day.m)) {
        ++day.d;
    } else if (day.m < 12) {
        ++day.m;
        day.d = 1;
    } else {
        ++day.y;
        day.m = 1;
        day.d = 1;
    }
}

// Sakamoto's method, returned as ISO 1..7.
int ref_weekday(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    y += 400;  // same weekdays 400 years on; keeps the divisions below non-negative
    // January and February count with the year before, so a leap day comes at the end of the
    // counted year. For 2024-01-01, y becomes 2423 and the sum is 2423 + 605 - 24 + 6 + 0 + 1 =
    // 3011, which leaves 1 after division by 7: a Monday.
    if (m < 3) y -= 1;
    const int sunday_based = ((y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7 + 7) % 7;
    // The formula gives 0 for Sunday, where ISO uses 7.
    return sunday_based == 0 ? 7 : sunday_based;
}

CivilDate to_civil(RefDay day) {
    return CivilDate{static_cast<std::int16_t>(day.y), static_cast<std::uint8_t>(day.m),
                     static_cast<std::uint8_t>(day.d)};
}

bool ref_after(RefDay a, CivilDate b) {
    // Strict comparison: a day equal to b is not after it.
    if (a.y != b.year) return a.y > b.year;
    if (a.m != b.month) return a.m > b.month;
    return a.d > b.day;
}

// The first day strictly after `from` on which the (anchored) cadence falls, or
// none when there is none before year 10000.
std::optional<CivilDate> reference_next(const Cadence& cadence, CivilDate anchor, CivilDate from) {
    RefDay day{anchor.year, anchor.month, anchor.day};
    const int anchor_weekday = ref_weekday(day.y, day.m, day.d);
    const std::int64_t n = cadence.count();
    // The walk starts at the anchor even when `from` is years later, because offset must count
    // days from the anchor for the step tests below.
    for (std::int64_t offset = 0; day.y <= 9999; ++offset, ref_step(day)) {
        if (!ref_after(day, from)) continue;
        const int weekday = ref_weekday(day.y, day.m, day.d);
        const int length = ref_month_length(day.y, day.m);
        bool hit = false;
        if (const auto* c = std::get_if<Cadence::Bare>(&cadence.value)) {
            // Any bare unit other than Day is treated as weeks, so bare months and years must be
            // anchored before this function is called.
            hit = c->unit == RecurrenceUnit::Day ? offset % n == 0 : offset % (7 * n) == 0;
        } else if (const auto* c = std::get_if<Cadence::Weekdays>(&cadence.value)) {
            // This is the distance between the Mondays of the two weeks, so the division is exact.
            // With a Wednesday anchor, 2024-01-03, Friday the 5th gives (2 - 4 + 2) / 7 = 0, and
            // Monday the 15th gives (12 - 0 + 2) / 7 = 2, an active week when n is 2.
            const std::int64_t weeks = (offset - (weekday - 1) + (anchor_weekday - 1)) / 7;
            hit = c->days.contains(weekday) && weeks % n == 0;
        } else if (const auto* c = std::get_if<Cadence::Monthly>(&cadence.value)) {
            // Months are counted by calendar month, whatever the day, so the anchor's own month is
            // 0 and always active.
            const std::int64_t months = (day.y - anchor.year) * 12 + (day.m - anchor.month);
            if (months % n == 0) {
                if (const auto* nth = std::get_if<MonthDaySpec::Day>(&c->day.value)) {
                    // In a month that is too short the rule falls on the last day: the 31st
                    // becomes February 28 in 2023.
                    hit = day.d == std::min<int>(nth->n, length);
                } else if (std::holds_alternative<MonthDaySpec::LastDay>(c->day.value)) {
                    hit = day.d == length;
                } else {
                    // A weekday is the last of its kind when one week later is past the month's
                    // end. In April 2024, Friday the 26th gives 33 > 30, while the 19th gives 26.
                    hit = weekday == std::get<MonthDaySpec::LastWeekday>(c->day.value).weekday && day.d + 7 > length;
                }
            }
        } else {
            const auto& yearly = std::get<Cadence::Yearday>(cadence.value);
            // The day is clamped to this year's length of the month, so February 29 falls on the
            // 28th in common years.
            hit = (day.y - anchor.year) % n == 0 && day.m == yearly.month &&
                  day.d == std::min<int>(yearly.day, ref_month_length(day.y, yearly.month));
        }
        if (hit) return to_civil(day);
    }
    return std::nullopt;
}

// Day counts of the reference: a table of year starts, built by summing lengths.
class RefCalendar {
public:
    RefCalendar() {
        std::int64_t total = 0;
        // Runs one year past the calendar, so that entry 10000 holds the total number of days and
        // serves as the upper limit in date().
        for (int y = 0; y <= 10000; ++y) {
            year_start_[y] = total;
            total += (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
        }
    }
    // Counts from 0000-01-01 as day 0, unlike the library, which counts from 1970. The date must
    // be valid with a year from 0 to 9999, since the year indexes the table unchecked.
    std::int64_t number(CivilDate date) const {
        std::int64_t n = year_start_[date.year];
        for (int m = 1; m < date.month; ++m) n += ref_month_length(date.year, m);
        return n + date.day - 1;
    }
    std::optional<CivilDate> date(std::int64_t n) const {
        if (n < 0 || n >= year_start_[10000]) return std::nullopt;
        // upper_bound finds the first year that starts after n, and the one before it contains n.
        // Year 0 has 366 days, so n = 366 finds year 2 and gives year 1, day 0. The final entry is
        // left out of the search because it marks the end and is not a year to return.
        int y = static_cast<int>(std::upper_bound(year_start_.begin(), year_start_.end() - 1, n) - year_start_.begin()) - 1;
        n -= year_start_[y];
        int m = 1;
        while (n >= ref_month_length(y, m)) n -= ref_month_length(y, m++);
        return CivilDate{static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(n + 1)};
    }

private:
    std::array<std::int64_t, 10001> year_start_{};
};

// Draws a valid cadence, leaning toward the days where month lengths matter. Calls inside braces
// are evaluated left to right, so the order of the draws is fixed.
Cadence random_cadence(std::mt19937& rng) {
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (pick(0, 3)) {
    case 0: {
        // Relies on the four recurrence units having the values 0 to 3.
        const auto unit = static_cast<RecurrenceUnit>(pick(0, 3));
        const int max = unit == RecurrenceUnit::Year ? 4 : unit == RecurrenceUnit::Month ? 15 : 30;
        return Cadence{Cadence::Bare{static_cast<std::uint16_t>(pick(1, max)), unit}};
    }
    case 1:
        // Starting at 1 keeps the weekday set from being empty, and 127 sets all seven days.
        return Cadence{Cadence::Weekdays{static_cast<std::uint16_t>(pick(1, 6)),
                                         WeekdaySet::from_bits(static_cast<std::uint8_t>(pick(1, 127)))}};
    case 2: {
        MonthDaySpec spec;
        // Draws 2 and 3 both reach the default branch, so a numbered day comes up half the time.
        // Half of those are from 28 to 31, where short months force a clamp.
        switch (pick(0, 3)) {
        case 0: spec.value = MonthDaySpec::LastDay{}; break;
        case 1: spec.value = MonthDaySpec::LastWeekday{static_cast<std::uint8_t>(pick(1, 7))}; break;
        default: spec.value = MonthDaySpec::Day{static_cast<std::uint8_t>(pick(0, 1) ? pick(28, 31) : pick(1, 31))};
        }
        return Cadence{Cadence::Monthly{static_cast<std::uint16_t>(pick(1, 15)), spec}};
    }
    default: {
        // February is chosen outright one time in three, and the month's highest day half the
        // time, so that the February 29 rule is met often.
        const int month = pick(0, 2) == 0 ? 2 : pick(1, 12);
        const int max = yearday_month_maximum(month);
        return Cadence{Cadence::Yearday{static_cast<std::uint16_t>(pick(1, 4)), static_cast<std::uint8_t>(month),
                                        static_cast<std::uint8_t>(pick(0, 1) ? max : pick(1, max))}};
    }
    }
}

TEST(NextOccurrenceProperty, AgreesWithDayByDaySearch) {
    const RefCalendar calendar;
    // The fixed seed repeats the same cases on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(0x7e57da7e);
    auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    const std::int64_t last = calendar.number(D("9999-12-31"));
    auto random_day = [&]() -> std::int64_t {
        const auto where = pick(0, 99);
        if (where < 6) return pick(last - 800, last);  // near the calendar's end
        if (where < 9) return pick(0, 800);            // near year 0
        // This span takes in both 2000, a leap year, and 2100, which is not one.
        return pick(calendar.number(D("1995-01-01")), calendar.number(D("2105-12-31")));
    };
    // Keeps a shifted day inside the calendar, so the results of calendar.date below can be
    // dereferenced without a check.
    auto clamp_day = [&](std::int64_t n) { return std::clamp<std::int64_t>(n, 0, last); };

    int answered = 0;
    std::array<int, 6> refused{};
    for (int i = 0; i < 10000; ++i) {
        RecurrenceRule rule{random_cadence(rng), pick(0, 3) == 0, {}};
        const auto bound_kind = pick(0, 4);
        const std::int64_t task_day = random_day();
        if (bound_kind == 0) rule.bound.value = RuleBound::Times{static_cast<std::uint16_t>(pick(1, 3))};
        // The until date may be up to 30 days before the task, so some cases have already passed
        // it.
        if (bound_kind == 1) rule.bound.value = RuleBound::Until{*calendar.date(clamp_day(task_day + pick(-30, 900)))};
        // The rule is passed as text, so each case also goes through the writer and the parser.
        const std::string text = rule_to_text(rule);

        const auto shape = pick(0, 2);  // scheduled only, due only, both
        const CivilDate task_date = *calendar.date(task_day);
        std::optional<CivilDate> scheduled, due;
        if (shape != 1) scheduled = task_date;
        if (shape == 1) due = task_date;
        // The due date may come up to ten days before the scheduled one, which tests negative
        // distances too.
        if (shape == 2) due = *calendar.date(clamp_day(task_day + pick(-10, 40)));
        // Covers both completing early, up to 400 days ahead, and being long overdue.
        const CivilDate effective = *calendar.date(clamp_day(task_day + pick(-400, 1500)));
        const bool keep_count = pick(0, 1) == 1;

        const auto got = next_occurrence(text, scheduled, due, effective, keep_count);
        if (!got) ++refused[static_cast<std::size_t>(got.error())];
        const std::string context = text + " scheduled " + (scheduled ? format_iso_date(*scheduled) : "-") + " due " +
                                    (due ? format_iso_date(*due) : "-") + " on " + format_iso_date(effective) +
                                    (keep_count ? " skipped" : " completed");

        // Expected answer, following the rules for a completion or a skip.
        const auto* times = std::get_if<RuleBound::Times>(&rule.bound.value);
        // Checked before any date is searched: a last occurrence is reported as spent even if the
        // next one would also leave the calendar.
        if (!keep_count && times && times->n < 2) {
            ASSERT_EQ(got.error(), OccurrenceRefusal::BoundSpent) << context;
            continue;
        }
        // A "when done" rule restarts from the effective day; other rules keep to the steps set by
        // the task's own date.
        const CivilDate anchor = rule.when_done ? effective : task_date;
        // Taking the later day means an early completion never gives the task's current date
        // again.
        const CivilDate from = rule.when_done ? effective : std::max(effective, task_date);
        Cadence anchored = rule.cadence;
        // The anchoring is repeated here without calling anchor_cadence, so the comparison tests
        // that function as well.
        if (const auto* bare = std::get_if<Cadence::Bare>(&rule.cadence.value)) {
            if (bare->unit == RecurrenceUnit::Month) {
                anchored.value = Cadence::Monthly{bare->count, MonthDaySpec{MonthDaySpec::Day{anchor.day}}};
            } else if (bare->unit == RecurrenceUnit::Year) {
                anchored.value = Cadence::Yearday{bare->count, anchor.month, anchor.day};
            }
        }
        const auto next = reference_next(anchored, anchor, from);
        if (!next) {
            ASSERT_EQ(got.error(), OccurrenceRefusal::DomainEdge) << context;
            continue;
        }
        const auto* until = std::get_if<RuleBound::Until>(&rule.bound.value);
        // Tested after the calendar limit and before the due date is shifted, which fixes which
        // refusal wins when several apply. A next date equal to the until date is allowed.
        if (until && *next > until->date) {
            ASSERT_EQ(got.error(), OccurrenceRefusal::PastUntil) << context;
            continue;
        }
        std::optional<CivilDate> want_due;
        if (scheduled && due) {
            // The new due date is the next date plus the old distance from scheduled to due;
            // calendar.date gives nothing if that falls outside years 0 to 9999.
            want_due = calendar.date(calendar.number(*next) + calendar.number(*due) - calendar.number(*scheduled));
            if (!want_due) {
                ASSERT_EQ(got.error(), OccurrenceRefusal::DomainEdge) << context;
                continue;
            }
        } else if (due) {
            want_due = next;
        }
        RecurrenceRule next_rule = rule;
        // The anchored form is stored so that later steps keep the original day. A "when done"
        // rule keeps its bare form, since its anchor changes with each completion.
        if (!rule.when_done) next_rule.cadence = anchored;
        // Counts below 2 have already been refused above, so the result is at least 1.
        if (times && !keep_count) next_rule.bound.value = RuleBound::Times{static_cast<std::uint16_t>(times->n - 1)};

        ASSERT_TRUE(got) << context << ": " << occurrence_refusal_name(got.error());
        // A task with only a due date must not gain a scheduled one.
        ASSERT_EQ(got->scheduled, scheduled ? next : std::nullopt) << context;
        ASSERT_EQ(got->due, want_due) << context;
        ASSERT_EQ(got->rule_text, rule_to_text(next_rule)) << context;
        ++answered;
    }
    // Most pairs must reach a real answer, or the comparison proves little.
    EXPECT_GT(answered, 6000);
    // ...and the refusals the search can reach must all have been met.
    EXPECT_GT(refused[static_cast<std::size_t>(OccurrenceRefusal::BoundSpent)], 50);
    // NoDate and NoEffectiveDate have no such check, because every drawn case has a task date and
    // an effective day.
    EXPECT_GT(refused[static_cast<std::size_t>(OccurrenceRefusal::PastUntil)], 50);
    EXPECT_GT(refused[static_cast<std::size_t>(OccurrenceRefusal::DomainEdge)], 50);
}

}  // namespace
}  // namespace tovel::dates
