/*
 * Works out when a recurring task falls next and what its rule text becomes. The rule is parsed,
 * an anchor and a starting day are chosen from the task's dates and the effective day, and a bare
 * monthly or yearly cadence is pinned to the anchor before the search. Each cadence kind then has
 * its own search for the first date strictly after the starting day, with periods counted from the
 * anchor. The found date is checked against the bound and the years 0..9999, and the due date
 * moves along with the scheduled one.
 */
#include "components/dates/occurrence.hpp"

#include <algorithm>
#include <array>

namespace tovel::dates {
namespace {

// Indexed by the numeric value of OccurrenceRefusal, so the order must match the enum; both name
// conversions rely on it.
constexpr std::array<std::string_view, 6> kRefusalNames = {
    "unparseable", "no_date", "no_effective_date", "bound_spent", "past_until", "domain_edge"};

// a mod n in 0..n-1 for n > 0.
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t n) {
    // The built-in remainder takes the sign of the dividend: -3 % 5 is -3, while the result here
    // is 2.
    const std::int64_t r = a % n;
    return r < 0 ? r + n : r;
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t n) {
    // Removing the remainder first makes the division exact, so it rounds down for negatives too:
    // -1 by 12 gives (-1 - 11) / 12 = -1.
    return (a - floor_mod(a, n)) / n;
}

// Counts whole weeks between the Mondays of both dates, so every day of an active week belongs to
// the same period whatever weekday the anchor is. With a count of 2, monday and friday, and anchor
// Monday 2024-01-01, a from of 2024-01-03 gives 2024-01-05; a from of 2024-01-05 gives 2024-01-15.
std::optional<CivilDate> next_weekday_date(const Cadence::Weekdays& c, CivilDate anchor, CivilDate from) {
    if (c.days.empty() || c.count == 0) return std::nullopt;
    const std::int64_t n = c.count;
    const auto anchor_monday = monday_of_week(anchor);
    const auto from_monday = monday_of_week(from);
    if (!anchor_monday || !from_monday) return std::nullopt;
    const auto span = days_between(*anchor_monday, *from_monday);
    if (!span) return std::nullopt;
    const std::int64_t weeks = *span / 7;
    const std::int64_t r = floor_mod(weeks, n);
    if (r == 0) {
        // The from week is active: its remaining member days come first.
        for (int offset = 0; offset < 7; ++offset) {
            const auto day = add_days(*from_monday, offset);
            if (day && *day > from && c.days.contains(offset + 1)) return day;
        }
    }
    // Goes to the next active week, measured from the anchor: weeks 3, n 2 and r 1 give week 4.
    // When r is 0 the from week is used up and a full n is added.
    std::int64_t jump = 0;
    if (__builtin_mul_overflow(weeks + n - r, std::int64_t{7}, &jump)) return std::nullopt;
    const auto next_monday = add_days(*anchor_monday, jump);
    if (!next_monday) return std::nullopt;
    return add_days(*next_monday, c.days.first() - 1);
}

std::optional<CivilDate> month_candidate(const MonthDaySpec& spec, std::int64_t year, std::int64_t month) {
    if (const auto* d = std::get_if<MonthDaySpec::Day>(&spec.value)) {
        if (d->n == 0) return std::nullopt;
        return clamped_civil_date(year, month, d->n);
    }
    // Day 31 is lowered to the length of the month, which makes it the last day of any month.
    if (std::holds_alternative<MonthDaySpec::LastDay>(spec.value)) return clamped_civil_date(year, month, 31);
    const int weekday = std::get<MonthDaySpec::LastWeekday>(spec.value).weekday;
    if (weekday < 1 || weekday > 7) return std::nullopt;
    const auto last = clamped_civil_date(year, month, 31);
    if (!last) return std::nullopt;
    // Steps back 0..6 days from the month's end. For the last Friday of January 2024, the 31st is
    // a Wednesday, so floor_mod(3 - 5, 7) = 5 leads to the 26th.
    return add_days(*last, -floor_mod(iso_weekday(*last) - weekday, 7));
}

std::optional<CivilDate> next_monthly_date(const Cadence::Monthly& c, CivilDate anchor, CivilDate from) {
    if (c.count == 0) return std::nullopt;
    const std::int64_t n = c.count;
    const std::int64_t anchor_index = std::int64_t{anchor.year} * 12 + anchor.month;
    const std::int64_t from_index = std::int64_t{from.year} * 12 + from.month;
    const std::int64_t r = floor_mod(from_index - anchor_index, n);
    // Months are numbered across years so that periods can span a year's end. Every 3 months from
    // 2024-01-31 with from 2024-02-10 gives r = 1, so two months are added to February and the
    // candidate is 2024-04-30.
    const std::int64_t first = (from_index - 1) + (r != 0 ? n - r : 0);  // 0-based month index
    // Two tries are enough: the first active month may be from's own, with its date already
    // reached, but the next one lies wholly after from.
    for (const std::int64_t k : {first, first + n}) {
        const auto candidate = month_candidate(c.day, floor_div(k, 12), floor_mod(k, 12) + 1);
        if (candidate && *candidate > from) return candidate;
    }
    return std::nullopt;
}

std::optional<CivilDate> next_yearly_date(const Cadence::Yearday& c, CivilDate anchor, CivilDate from) {
    if (c.count == 0 || c.day == 0) return std::nullopt;
    const std::int64_t n = c.count;
    const std::int64_t r = floor_mod(std::int64_t{from.year} - anchor.year, n);
    const std::int64_t first = std::int64_t{from.year} + (r != 0 ? n - r : 0);
    // Same two tries as for months. Clamping happens per year, so February 29 falls on the 28th in
    // common years and returns to the 29th in leap years.
    for (const std::int64_t year : {first, first + n}) {
        const auto candidate = clamped_civil_date(year, c.month, c.day);
        if (candidate && *candidate > from) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string_view occurrence_refusal_name(OccurrenceRefusal refusal) {
    const auto index = static_cast<std::size_t>(refusal);
    return index < kRefusalNames.size() ? kRefusalNames[index] : std::string_view{};
}

std::optional<OccurrenceRefusal> occurrence_refusal_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
        if (kRefusalNames[i] == name) return static_cast<OccurrenceRefusal>(i);
    }
    return std::nullopt;
}

std::optional<CivilDate> next_on_day_grid(CivilDate anchor, CivilDate from, std::int64_t step) {
    // A zero step would divide by zero in floor_div.
    if (step <= 0) return std::nullopt;
    const auto distance = days_between(anchor, from);
    if (!distance) return std::nullopt;
    // The + 1 makes the result strictly later than from, even when from lies on the grid: distance
    // 6 with step 3 gives k = 3, so the date is 9 days after the anchor.
    const std::int64_t k = floor_div(*distance, step) + 1;
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(k, step, &offset)) return std::nullopt;
    return add_days(anchor, offset);
}

std::optional<CivilDate> valid_result_date(CivilDate date) { return validate_civil_date(date); }

// The gap may be negative when the due date precedes the scheduled one. Scheduled March 1, due
// March 4 and next March 8 give March 11.
std::optional<CivilDate> shift_due_date(CivilDate next, CivilDate scheduled, CivilDate due) {
    if (!validate_civil_date(next) || !validate_civil_date(scheduled) || !validate_civil_date(due)) {
        return std::nullopt;
    }
    const auto gap = days_between(scheduled, due);
    if (!gap) return std::nullopt;
    const auto shifted = add_days(next, *gap);
    if (!shifted) return std::nullopt;
    return valid_result_date(*shifted);
}

// Pinning the day keeps a monthly rule from drifting. A task on January 31 moves to February 29 in
// a leap year, but the rule now names day 31, so the following date is March 31 and not March 29.
Cadence anchor_cadence(const Cadence& cadence, CivilDate anchor) {
    if (const auto* bare = std::get_if<Cadence::Bare>(&cadence.value)) {
        if (bare->unit == RecurrenceUnit::Month) {
            return Cadence{Cadence::Monthly{bare->count, MonthDaySpec{MonthDaySpec::Day{anchor.day}}}};
        }
        if (bare->unit == RecurrenceUnit::Year) {
            return Cadence{Cadence::Yearday{bare->count, anchor.month, anchor.day}};
        }
    }
    return cadence;
}

std::optional<CivilDate> next_cadence_date(const Cadence& cadence, CivilDate anchor, CivilDate from) {
    if (const auto* bare = std::get_if<Cadence::Bare>(&cadence.value)) {
        switch (bare->unit) {
        case RecurrenceUnit::Day: return next_on_day_grid(anchor, from, bare->count);
        case RecurrenceUnit::Week: return next_on_day_grid(anchor, from, std::int64_t{7} * bare->count);
        case RecurrenceUnit::Month:
        case RecurrenceUnit::Year: return std::nullopt;  // must have been anchored
        }
        return std::nullopt;
    }
    if (const auto* c = std::get_if<Cadence::Weekdays>(&cadence.value)) return next_weekday_date(*c, anchor, from);
    if (const auto* c = std::get_if<Cadence::Monthly>(&cadence.value)) return next_monthly_date(*c, anchor, from);
    // The three other alternatives were handled above, so this std::get cannot throw for a cadence
    // holding a value.
    return next_yearly_date(std::get<Cadence::Yearday>(cadence.value), anchor, from);
}

std::expected<NextOccurrence, OccurrenceRefusal> next_occurrence(std::string_view rule_text,
                                                                 std::optional<CivilDate> scheduled,
                                                                 std::optional<CivilDate> due,
                                                                 std::optional<CivilDate> effective,
                                                                 bool keep_count) {
    const auto rule = parse_recurrence_rule(rule_text);
    if (!rule) return std::unexpected(OccurrenceRefusal::Unparseable);

    // The scheduled date leads when both exist; the due date then follows through shift_due_date.
    const std::optional<CivilDate> task_date = scheduled ? scheduled : due;
    if (!task_date) return std::unexpected(OccurrenceRefusal::NoDate);
    if (!effective) return std::unexpected(OccurrenceRefusal::NoEffectiveDate);

    const auto* times = std::get_if<RuleBound::Times>(&rule->bound.value);
    // A count of 1 means the occurrence being completed is the last one. A skip uses none up and
    // passes.
    if (!keep_count && times && times->n < 2) return std::unexpected(OccurrenceRefusal::BoundSpent);

    // A "when done" rule counts from the completion day; otherwise the schedule stays
    // aligned to the task's own date and skips occurrences missed before the effective day.
    const CivilDate anchor = rule->when_done ? *effective : *task_date;
    // Taking the later day skips missed dates: a weekly task of 2024-01-01 completed on 2024-01-10
    // moves to 2024-01-15, still on its grid. Completing early, before the task's date, still
    // moves past that date.
    const CivilDate from = rule->when_done ? *effective : std::max(*effective, *task_date);
    if (!validate_civil_date(anchor) || !validate_civil_date(from)) {
        return std::unexpected(OccurrenceRefusal::DomainEdge);
    }

    const Cadence anchored = anchor_cadence(rule->cadence, anchor);
    const auto found = next_cadence_date(anchored, anchor, from);
    if (!found) return std::unexpected(OccurrenceRefusal::DomainEdge);
    // The search may form years below 0, which a task's date must not have.
    const auto next = valid_result_date(*found);
    if (!next) return std::unexpected(OccurrenceRefusal::DomainEdge);

    // The until date itself still counts, as the comparison is strict.
    if (const auto* until = std::get_if<RuleBound::Until>(&rule->bound.value); until && *next > until->date) {
        return std::unexpected(OccurrenceRefusal::PastUntil);
    }

    NextOccurrence result;
    if (scheduled) {
        result.scheduled = *next;
        if (due) {
            result.due = shift_due_date(*next, *scheduled, *due);
            if (!result.due) return std::unexpected(OccurrenceRefusal::DomainEdge);
        }
    } else {
        result.due = *next;
    }

    RecurrenceRule next_rule = *rule;
    // A "when done" rule keeps its bare form and is anchored afresh on each completion.
    if (!rule->when_done) next_rule.cadence = anchored;
    // A completion got past the bound test above with n at least 2, so at least one occurrence
    // remains in the text.
    if (times && !keep_count) next_rule.bound.value = RuleBound::Times{static_cast<std::uint16_t>(times->n - 1)};
    result.rule_text = rule_to_text(next_rule);
    return result;
}

}  // namespace tovel::dates
