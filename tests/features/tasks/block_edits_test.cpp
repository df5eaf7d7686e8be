// The block edits on their own: a task block from a parsed line in, the edited block or a refusal out.
#include "features/tasks/block_edits.hpp"

#include <gtest/gtest.h>

#include "components/markdown/parse.hpp"

namespace tovel::tasks {
namespace {

namespace md = markdown;

// Returns an empty block after recording the failure, so that a line which does not parse never
// leads to reading the first element of an empty list.
md::Block task_block(std::string_view line) {
  md::Document doc = md::parse_document(line);
  EXPECT_EQ(doc.blocks.size(), 1u) << line;
  return doc.blocks.empty() ? md::Block{} : doc.blocks[0].block;
}

// The fields are filled by position, in the order scheduled, due, done, cancelled; every call
// below relies on that order.
TaskDates dates_of(std::optional<std::string> scheduled, std::optional<std::string> due,
                   std::optional<std::string> done, std::optional<std::string> cancelled) {
  return TaskDates{std::move(scheduled), std::move(due), std::move(done), std::move(cancelled)};
}

// The address only names the task in error messages. The block itself comes straight from the
// parsed line, so no note with this name or line has to exist.
constexpr TaskLineAddress kAt{"t.md", 4};
const std::nullopt_t none = std::nullopt;

TEST(SetBlockTaskDates, RewritesTheDatesTheStateAllows) {
  struct Case {
    std::string_view line;
    // The first set is what the caller believes the line carries, the second what it should carry
    // afterwards. An edit goes ahead only when the first matches the line.
    TaskDates from, to;
    std::string_view text;
  };
  const Case cases[] = {
      {"- [ ] a ⏳ 2024-05-06", dates_of("2024-05-06", none, none, none),
       dates_of("2024-05-07", "2024-05-09", none, none), "a ⏳ 2024-05-07 📅 2024-05-09"},
      {"- [ ] a ⏳ 2024-05-06 📅 2024-05-09", dates_of("2024-05-06", "2024-05-09", none, none),
       dates_of(none, "2024-05-09", none, none), "a 📅 2024-05-09"},
      {"- [x] a ✅ 2024-05-01", dates_of(none, none, "2024-05-01", none), dates_of(none, none, "2024-05-02", none),
       "a ✅ 2024-05-02"},
      // A todo task keeps the done date an advance left when only its due date moves.
      {"- [ ] a 📅 2024-05-09 ✅ 2024-05-01", dates_of(none, "2024-05-09", "2024-05-01", none),
       dates_of(none, "2024-05-10", "2024-05-01", none), "a 📅 2024-05-10 ✅ 2024-05-01"},
  };
  for (const auto& c : cases) {
    auto edited = set_block_task_dates(task_block(c.line), kAt, {c.from, c.to});
    ASSERT_TRUE(edited) << c.line << ": " << edited.error().message();
    EXPECT_EQ(edited->block.text, c.text) << c.line;
    // The edit also hands back the dates the block had before it, which is what a caller needs to
    // reverse the change.
    EXPECT_EQ(edited->prior_dates, c.from) << c.line;
  }
}

TEST(SetBlockTaskDates, RefusesStaleDatesForeignKindsAndMalformedDates) {
  struct Case {
    std::string_view line;
    TaskDates from, to;
    std::string_view message;
  };
  const Case cases[] = {
      {"- [ ] a 📅 2024-05-09", dates_of(none, none, none, none), dates_of(none, "2024-05-10", none, none),
       "the task at line 4 of t.md no longer carries the dates this list showed"},
      {"- [ ] a 📅 2024-05-09 ✅ 2024-05-01", dates_of(none, "2024-05-09", "2024-05-01", none),
       dates_of(none, "2024-05-09", none, none), "invalid path: the task at line 4 of t.md is not in the state a Done date belongs to"},
      {"- [x] a", dates_of(none, none, none, none), dates_of(none, none, none, "2024-05-01"),
       "invalid path: the task at line 4 of t.md is not in the state a Cancelled date belongs to"},
      {"- [ ] a", dates_of(none, none, none, none), dates_of(none, "2024-02-30", none, none),
       "invalid path: `2024-02-30` is not a `YYYY-MM-DD` date"},
      {"- [ ] a", dates_of(none, none, none, none), dates_of("2024-5-01", none, none, none),
       "invalid path: `2024-5-01` is not a `YYYY-MM-DD` date"},
  };
  for (const auto& c : cases) {
    auto edited = set_block_task_dates(task_block(c.line), kAt, {c.from, c.to});
    ASSERT_FALSE(edited) << c.line;
    EXPECT_EQ(edited.error().message(), c.message) << c.line;
  }
}

// Content saved without an anchor takes over the one on the line, here ^id1. When the content
// brings its own, as with ^id2, that one wins, so a line never ends with two.
TEST(RestoreAdvancedBlock, PutsBackTheTextAndKeepsTheLinesAnchor) {
  struct Case {
    std::string_view line;
    std::string_view content;
    std::string_view text;
  };
  const Case cases[] = {
      {"- [ ] w 🔁 every week ⏳ 2024-05-13 ✅ 2024-05-08", "w 🔁 every week ⏳ 2024-05-06", "w 🔁 every week ⏳ 2024-05-06"},
      {"- [ ] w 🔁 every week ⏳ 2024-05-13 ^id1", "w 🔁 every week ⏳ 2024-05-06", "w 🔁 every week ⏳ 2024-05-06 ^id1"},
      {"- [ ] w ^id1", "w ^id2", "w ^id2"},
  };
  for (const auto& c : cases) {
    auto edited = restore_advanced_block(task_block(c.line), kAt, md::TaskState::Todo, md::TaskState::Done, c.content);
    ASSERT_TRUE(edited) << c.line;
    EXPECT_EQ(edited->block.text, c.text) << c.line;
    EXPECT_EQ(edited->block.task_state, md::TaskState::Done);
  }
  auto stale = restore_advanced_block(task_block("- [x] w"), kAt, md::TaskState::Todo, md::TaskState::Done, "w");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the task at line 4 of t.md is not the one this list showed");
}

}  // namespace
}  // namespace tovel::tasks
