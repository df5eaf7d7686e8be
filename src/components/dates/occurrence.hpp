#pragma once

// The next occurrence of a recurring task: where its dates move when it is
// completed or skipped, and its rule text for that occurrence.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "components/dates/civil_date.hpp"
#include "components/dates/recurrence.hpp"

namespace tovel::dates {

// Why there is no next occurrence, in this order; every reply that carries one
// writes its name (`occurrence_refusal_name`) as a JSON string.
enum class OccurrenceRefusal : std::uint8_t {
    Unparseable,      // "unparseable": the text is no rule
    NoDate,           // "no_date": neither a scheduled nor a due date
    NoEffectiveDate,  // "no_effective_date"
    BoundSpent,       // "bound_spent": a "for N times" bound with no occurrence left
    PastUntil,        // "past_until": the next occurrence would fall after the "until" date
    DomainEdge,       // "domain_edge": a date on the way is invalid or leaves years 0..9999
};

std::string_view occurrence_refusal_name(OccurrenceRefusal refusal);
std::optional<OccurrenceRefusal> occurrence_refusal_from_name(std::string_view name);

struct NextOccurrence {
    std::string rule_text;               // canonical text of the rule for the next occurrence
    std::optional<CivilDate> scheduled;  // present exactly when the task had a scheduled date
    std::optional<CivilDate> due;        // present exactly when the task had a due date
    friend bool operator==(const NextOccurrence&, const NextOccurrence&) = default;
};

// The next occurrence of a task with this rule text and dates, completed or skipped
// on the effective day. keep_count true (a skip) does not use up an occurrence of a
// "for N times" bound; false (a completion, the preview) does.
std::expected<NextOccurrence, OccurrenceRefusal> next_occurrence(std::string_view rule_text,
                                                                 std::optional<CivilDate> scheduled,
                                                                 std::optional<CivilDate> due,
                                                                 std::optional<CivilDate> effective,
                                                                 bool keep_count);

// ---- Steps of the search ----

// The first date of the grid anchor + k * step days that lies strictly after from;
// none when step is not positive or the arithmetic leaves the calendar.
std::optional<CivilDate> next_on_day_grid(CivilDate anchor, CivilDate from, std::int64_t step);

// The date when it is valid for the program (years 0..9999).
std::optional<CivilDate> valid_result_date(CivilDate date);

// next + (due - scheduled) days; none when a date is invalid or the result is.
std::optional<CivilDate> shift_due_date(CivilDate next, CivilDate scheduled, CivilDate due);

// A bare monthly rule takes the anchor's day of the month, a bare yearly rule the
// anchor's month and day; every other cadence comes back unchanged.
Cadence anchor_cadence(const Cadence& cadence, CivilDate anchor);

// The first date strictly after from on which the cadence falls, counting its
// periods from the anchor (from is not before the anchor). A bare monthly or
// yearly cadence must be anchored first. None when the search leaves the calendar.
std::optional<CivilDate> next_cadence_date(const Cadence& cadence, CivilDate anchor, CivilDate from);

}  // namespace tovel::dates
