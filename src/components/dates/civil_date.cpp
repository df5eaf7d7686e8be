/*
 * Converts between calendar dates and day numbers counted from 1970-01-01, and builds parsing,
 * formatting and date arithmetic around that pair of conversions. Two ranges live side by side:
 * dates read from text or loose numbers must have years 0..9999, while the arithmetic also takes
 * years down to -9999 so that an intermediate step may go below year 0. Adding days checks the
 * input, turns it into a day number, adds, checks the range and converts back. No state is kept
 * between calls.
 */
#include "components/dates/civil_date.hpp"

namespace tovel::dates {
namespace {

constexpr std::int64_t kMinYear = -9999;
constexpr std::int64_t kMaxYear = 9999;
// The years -9999..9999 hold exactly this many days: 50 eras of 146097 less the 366 days of leap
// year -10000. A longer step cannot land inside them from any date.
constexpr std::int64_t kMaxDayStep = 7'304'484;

// Day number of a well-formed date, counted from 1970-01-01. The year is moved
// to start in March so that the leap day falls at the end of the counted year;
// 400-year eras of 146097 days keep the arithmetic exact for negative years.
constexpr std::int64_t day_number(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1 and year_of_era 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;                       // 0..399
    const std::int64_t month_from_march = m > 2 ? m - 3 : m + 9;           // 0..11
    // The fraction yields the days before each month counted from March: 0, 31, 61, 92 and so on.
    // For 2024-02-29 the moved year is 2023 and month_from_march is 11, giving 337 + 28 = 365.
    const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + d - 1;  // 0..365
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 days lie between 0000-03-01, where era 0 starts, and 1970-01-01.
    return era * 146097 + day_of_era - 719468;
}

constexpr CivilDate date_of_day_number(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;  // 0..146096
    // Leap days are taken out before dividing by 365. The last term matters on day 146096, the
    // leap day closing an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would
    // give 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const std::int64_t d = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const std::int64_t m = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    const std::int64_t y = year_of_era + era * 400 + (m <= 2 ? 1 : 0);
    return CivilDate{static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m),
                     static_cast<std::uint8_t>(d)};
}

// These tie the formula to the limits in the header, so changing one without the other stops the
// build.
static_assert(day_number(1970, 1, 1) == 0);
static_assert(day_number(0, 1, 1) == kFirstValidDay);
static_assert(day_number(9999, 12, 31) == kLastValidDay);

constexpr std::int64_t kFirstWellFormedDay = day_number(kMinYear, 1, 1);
constexpr std::int64_t kLastWellFormedDay = day_number(kMaxYear, 12, 31);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digits_value(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

void append_padded(std::string& out, std::int64_t value, int width) {
    char buffer[24];
    int n = 0;
    // Digits come out lowest first and are reversed below. The value must not be negative; 0 still
    // yields one digit because the body runs before the test.
    do {
        buffer[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buffer[--n]);
}

}  // namespace

std::optional<CivilDate> make_civil_date(std::int64_t year, std::int64_t month, std::int64_t day) {
    // The checks run on the wide integers, before the narrowing casts could wrap an out-of-range
    // value into a plausible one.
    if (year < 0 || year > kMaxYear || month < 1 || month > 12) return std::nullopt;
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    return CivilDate{static_cast<std::int16_t>(year), static_cast<std::uint8_t>(month),
                     static_cast<std::uint8_t>(day)};
}

std::optional<CivilDate> parse_iso_date(std::string_view text) {
    // The length test comes first because it makes the fixed indexes here and below valid.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (!is_digit(text[i])) return std::nullopt;
    }
    return make_civil_date(digits_value(text.substr(0, 4)), digits_value(text.substr(5, 2)),
                           digits_value(text.substr(8, 2)));
}

std::optional<CivilDate> journal_date_of_path(std::string_view path) {
    constexpr std::string_view prefix = "journal/";
    // The prefix is optional, but the rest must be the date alone: journal/2024-03-05.md yields
    // none.
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    return parse_iso_date(path);
}

void append_iso_date(std::string& out, CivilDate date) {
    std::int64_t year = date.year;
    if (year < 0) {
        out.push_back('-');
        year = -year;
    }
    append_padded(out, year, 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
}

std::string format_iso_date(CivilDate date) {
    std::string out;
    out.reserve(11);
    append_iso_date(out, date);
    return out;
}

std::optional<CivilDate> validate_civil_date(CivilDate date) {
    if (!make_civil_date(date.year, date.month, date.day)) return std::nullopt;
    return date;
}

std::int64_t days_from_civil_date(CivilDate date) {
    if (!validate_civil_date(date)) return 0;
    return day_number(date.year, date.month, date.day);
}

CivilDate civil_date_from_days(std::int64_t days) {
    // Clamping first keeps the year within std::int16_t and the conversion's offset from
    // overflowing.
    if (days < kFirstValidDay) days = kFirstValidDay;
    if (days > kLastValidDay) days = kLastValidDay;
    return date_of_day_number(days);
}

bool is_well_formed(CivilDate date) {
    return date.year >= kMinYear && date.year <= kMaxYear && date.month >= 1 && date.month <= 12 &&
           date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

std::optional<std::int64_t> days_between(CivilDate a, CivilDate b) {
    if (!is_well_formed(a) || !is_well_formed(b)) return std::nullopt;
    return day_number(b.year, b.month, b.day) - day_number(a.year, a.month, a.day);
}

std::optional<CivilDate> add_days(CivilDate date, std::int64_t n) {
    // The step is bounded before the addition, so the sum cannot overflow whatever n the caller
    // passes.
    if (n < -kMaxDayStep || n > kMaxDayStep || !is_well_formed(date)) return std::nullopt;
    const std::int64_t result = day_number(date.year, date.month, date.day) + n;
    if (result < kFirstWellFormedDay || result > kLastWellFormedDay) return std::nullopt;
    return date_of_day_number(result);
}

std::optional<CivilDate> clamped_civil_date(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return std::nullopt;
    const int length = days_in_month(year, month);
    if (day > length) day = length;
    return CivilDate{static_cast<std::int16_t>(year), static_cast<std::uint8_t>(month),
                     static_cast<std::uint8_t>(day)};
}

int iso_weekday(CivilDate date) {
    if (!is_well_formed(date)) return 0;
    // 1970-01-01 was a Thursday (ISO weekday 4).
    std::int64_t r = (day_number(date.year, date.month, date.day) + 3) % 7;
    // The remainder is negative for dates before 1969-12-29. For 1969-12-28, day -4, it is -1,
    // which becomes 6 and so weekday 7, a Sunday.
    if (r < 0) r += 7;
    return static_cast<int>(r) + 1;
}

std::optional<CivilDate> monday_of_week(CivilDate date) {
    const int weekday = iso_weekday(date);
    // Without this test the 0 of a malformed date would turn into a step of one day forward.
    if (weekday == 0) return std::nullopt;
    return add_days(date, -(weekday - 1));
}

}  // namespace tovel::dates
