// Badges, day labels and the metadata conflict test on their own, as tables.
#include "features/tasks/agenda_badges.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tovel::tasks {
namespace {

using Json = nlohmann::ordered_json;
using dates::CivilDate;
// Passed as the section argument by table rows that stand under no day heading; it converts to an
// empty optional.
const std::nullopt_t none = std::nullopt;

// Throws on a bad literal instead of reading an empty optional, so a typo in a table stops the run
// rather than testing some other date. kToday is built through it before main starts, where the
// exception would end the program.
CivilDate D(std::string_view text) {
  const auto date = dates::parse_iso_date(text);
  if (!date) throw std::invalid_argument("bad test date");
  return *date;
}

// A Tuesday.
const CivilDate kToday = D("2026-03-10");

// The label depends on the signed day count from kToday: 0, +1 and -1 have names of their own, +2
// to +6 give a weekday, and from +7 or -2 on the count itself is shown. 2026-03-16 is the last
// date that a weekday can name without being mistaken for today's own Tuesday; 2026-03-17 becomes
// 7 days. The 2026-02-28 row counts across the month end: 10 days.
TEST(DayLabel, NamesTheDistanceFromToday) {
  const struct {
    std::string_view date;
    std::string_view json;
  } cases[] = {
      {"2026-03-10", R"({"kind":"today"})"},
      {"2026-03-11", R"({"kind":"tomorrow"})"},
      {"2026-03-12", R"({"kind":"weekday","weekday":"thu"})"},
      {"2026-03-16", R"({"kind":"weekday","weekday":"mon"})"},  // +6
      {"2026-03-15", R"({"kind":"weekday","weekday":"sun"})"},
      {"2026-03-17", R"({"kind":"in_days","days":7})"},
      {"2027-03-10", R"({"kind":"in_days","days":365})"},
      {"2026-03-09", R"({"kind":"yesterday"})"},
      {"2026-03-08", R"({"kind":"days_ago","days":2})"},
      {"2026-02-28", R"({"kind":"days_ago","days":10})"},
  };
  for (const auto& c : cases) {
    // Objects of ordered_json compare as sequences, so the order of the keys is checked here as
    // well as their values.
    EXPECT_EQ(day_label_json(day_label(D(c.date), kToday)), Json::parse(c.json)) << c.date;
  }
}

// Two equal done dates agree and are no conflict, two different ones are. A done date beside a
// cancelled date conflicts whatever the dates are, even on the same day and in either order on the
// line.
TEST(DetectTaskConflict, ComparesDoneAndCancelledDates) {
  const struct {
    std::string_view text;
    TaskConflict conflict;
  } cases[] = {
      {"a ✅ 2026-03-01 ❌ 2026-03-02", TaskConflict::CompletedAndCancelled},
      {"a ❌ 2026-03-02 ✅ 2026-03-02", TaskConflict::CompletedAndCancelled},
      {"a ✅ 2026-03-01 ✅ 2026-03-02", TaskConflict::CompletionConflict},
      {"a ✅ 2026-03-01 ✅ 2026-03-01", TaskConflict::None},
      {"a ❌ 2026-03-01 ❌ 2026-03-03", TaskConflict::CancellationConflict},
      {"a ❌ 2026-03-01 ❌ 2026-03-01", TaskConflict::None},
      {"a ✅ 2026-03-01 📅 2026-03-05", TaskConflict::None},
      {"a plain task", TaskConflict::None},
      // A run that does not read is no metadata at all.
      {"a ✅ 2026-03-01 ❌ 2026-02-30", TaskConflict::None},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_task_conflict(c.text), c.conflict) << c.text;
}

// Overdue and due_days_ago show the same distance of 3 days; only the bucket decides between them.
// A due date equal to the scheduled date swallows the starts badge. A scheduled date also gives no
// starts badge when it is today in the Today bucket, or tomorrow under tomorrow's heading, yet
// five days ahead under its own heading it still does.
TEST(BuildRowBadges, FollowsTheBucketTheSectionAndToday) {
  // The rows use designated initialisers, so a source field that a row leaves out keeps its
  // default and must not produce a badge.
  struct Case {
    std::string_view name;
    BadgeSource row;
    AgendaBucket bucket;
    // The date of the heading the row is shown under. It matters for the starts badge: a task
    // scheduled for 2026-03-11 has none under that date but gets one under kToday.
    std::optional<CivilDate> section;
    std::string_view json;
  };
  const Case cases[] = {
      {"due today", {.due = D("2026-03-10")}, AgendaBucket::Today, kToday, R"([{"kind":"due_today"}])"},
      {"due tomorrow, upcoming", {.due = D("2026-03-11")}, AgendaBucket::Upcoming, none,
       R"([{"kind":"due_tomorrow"}])"},
      {"due tomorrow, undated", {.due = D("2026-03-11")}, AgendaBucket::Undated, none, R"([{"kind":"due_tomorrow"}])"},
      {"due in 5", {.due = D("2026-03-15")}, AgendaBucket::Today, kToday, R"([{"kind":"due_in_days","days":5}])"},
      {"overdue", {.due = D("2026-03-07")}, AgendaBucket::Overdue, none, R"([{"kind":"overdue","days":3}])"},
      {"done, due 3 days ago", {.due = D("2026-03-07")}, AgendaBucket::Done, none,
       R"([{"kind":"due_days_ago","days":3}])"},
      {"scheduled and due on one day", {.scheduled = D("2026-03-14"), .due = D("2026-03-14")}, AgendaBucket::Upcoming,
       none, R"([{"kind":"due_in_days","days":4}])"},
      {"scheduled tomorrow under tomorrow", {.scheduled = D("2026-03-11")}, AgendaBucket::Upcoming, D("2026-03-11"),
       R"([])"},
      {"scheduled tomorrow without heading", {.scheduled = D("2026-03-11")}, AgendaBucket::Upcoming, kToday,
       R"([{"kind":"starts","day":{"kind":"tomorrow"}}])"},
      {"scheduled today in today", {.scheduled = kToday}, AgendaBucket::Today, kToday, R"([])"},
      {"scheduled in 5 under its day", {.scheduled = D("2026-03-15")}, AgendaBucket::Upcoming, D("2026-03-15"),
       R"([{"kind":"starts","day":{"kind":"weekday","weekday":"sun"}}])"},
      {"scheduled yesterday", {.scheduled = D("2026-03-09")}, AgendaBucket::Today, kToday,
       R"([{"kind":"starts","day":{"kind":"yesterday"}}])"},
      {"repeats", {.scheduled = D("2026-03-09"), .rule = "every day"}, AgendaBucket::Today, kToday,
       R"([{"kind":"starts","day":{"kind":"yesterday"}},{"kind":"repeats"}])"},
      {"bound spent", {.scheduled = D("2026-03-10"), .rule = "every day for 1 time"}, AgendaBucket::Today, kToday,
       R"([{"kind":"wont_repeat","cause":"bound_spent"}])"},
      {"unparseable rule", {.rule = "every fortnight"}, AgendaBucket::Undated, none,
       R"([{"kind":"wont_repeat","cause":"unparseable"}])"},
      {"rule without dates", {.rule = "every day"}, AgendaBucket::Undated, none,
       R"([{"kind":"wont_repeat","cause":"no_date"}])"},
      {"done two days ago", {.done = D("2026-03-08")}, AgendaBucket::Done, none,
       R"([{"kind":"done","day":{"kind":"days_ago","days":2}}])"},
      {"a done date outside the done bucket", {.done = D("2026-03-08")}, AgendaBucket::Today, kToday, R"([])"},
      {"cancelled today", {.cancelled = kToday}, AgendaBucket::Cancelled, none,
       R"([{"kind":"cancelled","day":{"kind":"today"}}])"},
      {"95 minutes", {.estimate_min = 95}, AgendaBucket::Undated, none,
       R"([{"kind":"estimate","hours":1,"minutes":35}])"},
      {"0 minutes", {.estimate_min = 0}, AgendaBucket::Undated, none, R"([{"kind":"estimate","hours":0,"minutes":0}])"},
      {"conflict last",
       {.done = D("2026-03-08"), .cancelled = D("2026-03-09"), .estimate_min = 60,
        .conflict = TaskConflict::CompletedAndCancelled},
       AgendaBucket::Done, none,
       R"([{"kind":"done","day":{"kind":"days_ago","days":2}},{"kind":"estimate","hours":1,"minutes":0},)"
       R"({"kind":"completed_and_cancelled"}])"},
      {"completion conflict", {.conflict = TaskConflict::CompletionConflict}, AgendaBucket::Done, none,
       R"([{"kind":"completion_conflict"}])"},
      {"cancellation conflict", {.conflict = TaskConflict::CancellationConflict}, AgendaBucket::Cancelled, none,
       R"([{"kind":"cancellation_conflict"}])"},
      {"every badge in order",
       {.scheduled = D("2026-03-01"), .due = D("2026-03-20"), .rule = "every week", .estimate_min = 30},
       AgendaBucket::Today, kToday,
       R"([{"kind":"due_in_days","days":10},{"kind":"starts","day":{"kind":"days_ago","days":9}},)"
       R"({"kind":"repeats"},{"kind":"estimate","hours":0,"minutes":30}])"},
  };
  // The whole array is compared, so a surplus badge or a changed order fails too. The order is
  // due, starts, repeats, estimate, with done ahead of the estimate and a conflict after it. An
  // estimate of 95 splits into 1 hour and 35 minutes, and 0 is still an estimate with a badge,
  // unlike a missing one.
  for (const Case& c : cases) {
    EXPECT_EQ(badges_json(build_row_badges(c.row, c.bucket, c.section, kToday)), Json::parse(c.json)) << c.name;
  }
}

}  // namespace
}  // namespace tovel::tasks
