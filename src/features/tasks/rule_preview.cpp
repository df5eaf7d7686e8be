/*
 * Reads a recurrence rule as text and reports its parts, the next date or the reason there is
 * none, then turns that into JSON. preview_rule makes two separate calls on the same text, one for
 * the parts and one for the next occurrence, so a rule can show its parts and still carry a
 * refusal. The JSON side uses one visitor per variant and writes absent values as null.
 */
#include "features/tasks/rule_preview.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tovel::tasks {

namespace {

using Json = nlohmann::ordered_json;

// An absent text and one that does not parse both end up as no date, so a half-typed date raises
// no error.
std::optional<dates::CivilDate> date_of(const std::optional<std::string>& text) {
  return text ? dates::parse_iso_date(*text) : std::nullopt;
}

std::string_view unit_name(dates::RecurrenceUnit unit) {
  switch (unit) {
    case dates::RecurrenceUnit::Day: return "days";
    case dates::RecurrenceUnit::Week: return "weeks";
    case dates::RecurrenceUnit::Month: return "months";
    case dates::RecurrenceUnit::Year: return "years";
  }
  return "";
}

// The rule keeps ISO weekdays (1 Monday); the preview counts from 0.
int preview_weekday(int iso) { return iso - 1; }

struct SpecJson {
  Json operator()(const dates::Cadence::Bare&) const { return Json{{"kind", "bare"}}; }
  Json operator()(const dates::Cadence::Weekdays& c) const {
    Json days = Json::array();
    // Walking 1 to 7 gives the days in week order, however the rule listed them: Monday and
    // Wednesday, 1 and 3, come out as [0, 2].
    for (int w = 1; w <= 7; ++w) {
      if (c.days.contains(w)) days.push_back(preview_weekday(w));
    }
    return Json{{"kind", "weekdays"}, {"days", std::move(days)}};
  }
  Json operator()(const dates::Cadence::Monthly& c) const {
    // The day of a monthly rule is a variant of its own, hence a second visitor. Only the weekday
    // is shifted: a last Friday, ISO 5, is written as 4, while a day of the month keeps its
    // number.
    struct Day {
      Json operator()(const dates::MonthDaySpec::Day& d) const { return Json{{"kind", "monthday"}, {"day", d.n}}; }
      Json operator()(const dates::MonthDaySpec::LastDay&) const { return Json{{"kind", "last_day"}}; }
      Json operator()(const dates::MonthDaySpec::LastWeekday& d) const {
        return Json{{"kind", "last_weekday"}, {"weekday", preview_weekday(d.weekday)}};
      }
    };
    return std::visit(Day{}, c.day.value);
  }
  Json operator()(const dates::Cadence::Yearday& c) const {
    return Json{{"kind", "yearday"}, {"month", c.month}, {"day", c.day}};
  }
};

struct BoundJson {
  Json operator()(std::monostate) const { return nullptr; }
  Json operator()(const dates::RuleBound::Times& b) const { return Json{{"kind", "times"}, {"times", b.n}}; }
  Json operator()(const dates::RuleBound::Until& b) const {
    return Json{{"kind", "until"}, {"date", dates::format_iso_date(b.date)}};
  }
};

// Count and unit come from the cadence whatever its kind, so the spec holds only what differs
// between kinds.
Json parts_json(const dates::RecurrenceRule& rule) {
  Json out = Json::object();
  out["count"] = rule.cadence.count();
  out["unit"] = unit_name(rule.cadence.unit());
  out["spec"] = std::visit(SpecJson{}, rule.cadence.value);
  out["when_done"] = rule.when_done;
  out["bound"] = std::visit(BoundJson{}, rule.bound.value);
  return out;
}

}  // namespace

RulePreview preview_rule(std::string_view rule, const std::optional<std::string>& scheduled,
                         const std::optional<std::string>& due, dates::CivilDate today) {
  RulePreview out;
  const auto sched = date_of(scheduled);
  const auto next = dates::next_occurrence(rule, sched, date_of(due), today, /*keep_count=*/false);
  out.parts = dates::parse_recurrence_rule(rule);
  out.when_done = out.parts && out.parts->when_done;
  // A refusal wins over the completion case, so `cause` is filled even for a rule counted from
  // completion. When such a rule is not refused, both `next` and `cause` stay empty and
  // `when_done` explains why. For other rules the scheduled date is shown if the task has a
  // readable one, otherwise the due date.
  if (!next) {
    out.cause = next.error();
  } else if (!out.when_done) {
    // A rule counted from completion has no date until the task is done.
    out.next = sched ? next->scheduled : next->due;
  }
  return out;
}

Json rule_preview_json(const RulePreview& preview) {
  Json out = Json::object();
  // Both branches are wrapped in Json because the conditional operator needs a common type.
  out["parts"] = preview.parts ? parts_json(*preview.parts) : Json(nullptr);
  out["next"] = preview.next ? Json(dates::format_iso_date(*preview.next)) : Json(nullptr);
  out["cause"] = preview.cause ? Json(dates::occurrence_refusal_name(*preview.cause)) : Json(nullptr);
  out["when_done"] = preview.when_done;
  return out;
}

}  // namespace tovel::tasks
