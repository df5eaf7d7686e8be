// What the rule field shows while the user types a rule: how the rule reads (its parts as written,
// a bare rule shown bare) and when the task would come next, or why it would not. Pure: today is given.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "components/dates/civil_date.hpp"
#include "components/dates/occurrence.hpp"
#include "components/dates/recurrence.hpp"

namespace tovel::tasks {

struct RulePreview {
  std::optional<dates::RecurrenceRule> parts;  // none when the text is no rule
  std::optional<dates::CivilDate> next;
  std::optional<dates::OccurrenceRefusal> cause;
  bool when_done = false;
};

// `scheduled` and `due` are the texts the field holds; anything but an exact "YYYY-MM-DD" date counts as none.
RulePreview preview_rule(std::string_view rule, const std::optional<std::string>& scheduled,
                         const std::optional<std::string>& due, dates::CivilDate today);

// {"parts", "next", "cause", "when_done"}; weekdays numbered 0 (Monday) .. 6 (Sunday).
nlohmann::ordered_json rule_preview_json(const RulePreview& preview);

}  // namespace tovel::tasks
