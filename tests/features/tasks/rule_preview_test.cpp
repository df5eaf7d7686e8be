// The rule preview on its own: every kind of day part and bound, and the refusals.
#include "features/tasks/rule_preview.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovel::tasks {
namespace {

using Json = nlohmann::ordered_json;

// Runs a table of recurrence rules through preview_rule and compares the JSON that
// rule_preview_json makes of each result. Every row gives a rule text, an optional scheduled and
// due date, and the full expected reply, all judged against one fixed today. The reply keeps two
// answers apart: the parts tell how the rule was read, while the next date may be null with a
// cause beside it.
TEST(RulePreview, ReadsTheRuleAndItsNextDate) {
  // This day is a Sunday, so the row "every week on sunday" shows that today itself is not
  // offered: it answers 2024-03-17, not 2024-03-10.
  const auto today = *dates::parse_iso_date("2024-03-10");
  const std::optional<std::string> none;
  const struct {
    std::string_view rule;
    // A date that is not zero-padded counts as absent: "2024-3-1" yields the cause "no_date", yet
    // the parts of the rule are still filled in.
    std::optional<std::string> scheduled, due;
    std::string_view json;
  } cases[] = {
      {"every 2 weeks on monday, friday", "2024-03-04", none,
       R"({"parts":{"count":2,"unit":"weeks","spec":{"kind":"weekdays","days":[0,4]},"when_done":false,"bound":null},)"
       R"("next":"2024-03-18","cause":null,"when_done":false})"},
      {"every month on the last day for 3 times", none, "2024-01-31",
       R"({"parts":{"count":1,"unit":"months","spec":{"kind":"last_day"},"when_done":false,)"
       R"("bound":{"kind":"times","times":3}},"next":"2024-03-31","cause":null,"when_done":false})"},
      {"every day when done", "2024-03-01", none,
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":true,"bound":null},)"
       R"("next":null,"cause":null,"when_done":true})"},
      {"every day", none, none,
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":false,"bound":null},)"
       R"("next":null,"cause":"no_date","when_done":false})"},
      {"every fortnight", "2024-03-01", none, R"({"parts":null,"next":null,"cause":"unparseable","when_done":false})"},
      {"every day for 1 time", "2024-03-01", none,
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":{"kind":"times","times":1}},"next":null,"cause":"bound_spent","when_done":false})"},
      {"every year on february 29", "2024-02-29", none,
       R"({"parts":{"count":1,"unit":"years","spec":{"kind":"yearday","month":2,"day":29},"when_done":false,)"
       R"("bound":null},"next":"2025-02-28","cause":null,"when_done":false})"},
      {"every day", "2024-3-1", none,
       R"({"parts":{"count":1,"unit":"days","spec":{"kind":"bare"},"when_done":false,"bound":null},)"
       R"("next":null,"cause":"no_date","when_done":false})"},
      // Without a scheduled date the due date moves.
      {"every 3 months on the 15th", none, "2024-03-15",
       R"({"parts":{"count":3,"unit":"months","spec":{"kind":"monthday","day":15},"when_done":false,"bound":null},)"
       R"("next":"2024-06-15","cause":null,"when_done":false})"},
      {"every month on the last friday", "2024-03-01", none,
       R"({"parts":{"count":1,"unit":"months","spec":{"kind":"last_weekday","weekday":4},"when_done":false,)"
       R"("bound":null},"next":"2024-03-29","cause":null,"when_done":false})"},
      {"every week until 2024-03-12", "2024-03-08", none,
       R"({"parts":{"count":1,"unit":"weeks","spec":{"kind":"bare"},"when_done":false,)"
       R"("bound":{"kind":"until","date":"2024-03-12"}},"next":null,"cause":"past_until","when_done":false})"},
      {"every week on sunday", "2024-03-09", "2024-03-11",
       R"({"parts":{"count":1,"unit":"weeks","spec":{"kind":"weekdays","days":[6]},"when_done":false,"bound":null},)"
       R"("next":"2024-03-17","cause":null,"when_done":false})"},
  };
  for (const auto& c : cases) {
    // Parsing the expected text makes its spacing irrelevant, but ordered_json compares objects
    // with their key order, so moving a key in the reply fails the row. The rule is printed
    // because the loop goes on after a mismatch.
    EXPECT_EQ(rule_preview_json(preview_rule(c.rule, c.scheduled, c.due, today)), Json::parse(c.json)) << c.rule;
  }
}

}  // namespace
}  // namespace tovel::tasks
