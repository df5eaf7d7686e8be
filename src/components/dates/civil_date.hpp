#pragma once

// Calendar dates of the proleptic Gregorian calendar and the arithmetic on them.
// Pure code: no clock, no time zone, no I/O.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovel::dates {

// A calendar date. Values built by `make_civil_date`, `parse_iso_date` and
// `civil_date_from_days` are always valid (years 0..9999). The date arithmetic
// below also forms dates of years -9999..9999 for intermediate steps; use
// `validate_civil_date` before trusting a date from anywhere else.
struct CivilDate {
    std::int16_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;

    // Field order makes this compare by year, then month, then day.
    friend constexpr auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

constexpr bool is_leap_year(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days in the month (1..12) of the year; 0 for a month out of range.
constexpr int days_in_month(std::int64_t year, std::int64_t month) {
    switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    default: return 0;
    }
}

// The date when year is 0..9999, month 1..12 and day within the month.
std::optional<CivilDate> make_civil_date(std::int64_t year, std::int64_t month, std::int64_t day);

// Strict "YYYY-MM-DD": exactly ten bytes, ASCII digits and two dashes, a valid date.
std::optional<CivilDate> parse_iso_date(std::string_view text);

// The day of a journal page: "journal/YYYY-MM-DD" or a bare "YYYY-MM-DD" (no extension).
std::optional<CivilDate> journal_date_of_path(std::string_view path);

// "YYYY-MM-DD", the year zero-padded to four digits (a negative year gets a leading "-").
std::string format_iso_date(CivilDate date);
void append_iso_date(std::string& out, CivilDate date);

// The date when it is valid for the program (year 0..9999, month 1..12, day within the month).
std::optional<CivilDate> validate_civil_date(CivilDate date);

// Days from 1970-01-01 to a valid date (negative before it); 0 for an invalid date.
std::int64_t days_from_civil_date(CivilDate date);

// The date `days` after 1970-01-01, the count clamped to 0000-01-01..9999-12-31.
CivilDate civil_date_from_days(std::int64_t days);

inline constexpr std::int64_t kFirstValidDay = -719528;  // 0000-01-01
inline constexpr std::int64_t kLastValidDay = 2932896;   // 9999-12-31

// ---- Arithmetic used by the occurrence search, over years -9999..9999 ----

// A date whose year is -9999..9999, month 1..12 and day within the month.
bool is_well_formed(CivilDate date);

// b - a in days; none when either date is not well formed.
std::optional<std::int64_t> days_between(CivilDate a, CivilDate b);

// The date n days later; none when |n| exceeds 7,304,484, the date is not well
// formed, or the result leaves years -9999..9999.
std::optional<CivilDate> add_days(CivilDate date, std::int64_t n);

// The date with the day lowered to the month's length when larger; none when the
// year is outside -9999..9999, the month outside 1..12 or the day below 1.
std::optional<CivilDate> clamped_civil_date(std::int64_t year, std::int64_t month, std::int64_t day);

// ISO weekday, 1 Monday .. 7 Sunday; 0 for a date that is not well formed.
int iso_weekday(CivilDate date);

// The Monday on or before the date; none when it cannot be formed.
std::optional<CivilDate> monday_of_week(CivilDate date);

}  // namespace tovel::dates
