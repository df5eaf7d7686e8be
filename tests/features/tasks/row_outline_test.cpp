// The task list and the agenda read the outline of only the notes whose rows they show; their
// replies must be what the whole vault's outline gives, including past the row caps.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "features/derived/context.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/support.hpp"
#include "features/tasks/agenda.hpp"
#include "features/tasks/task_list.hpp"

namespace tovel::tasks {
namespace {

using derived::testing::IndexFixture;

// Headings, nested items and tasks under tasks in every state, dated around the fixed day below.
std::string note_text(int n) {
  std::string text = "# Note " + std::to_string(n) + "\n";
  for (int i = 0; i < 14; ++i) {
    const std::string day = "2025-03-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    text += "## Part " + std::to_string(i) + "\n";
    text += "- [ ] plan " + std::to_string(i) + " \xF0\x9F\x93\x85 " + day + "\n";
    text += "  - step under the plan\n";
    text += "    - [ ] nested todo\n";
    if (i % 2 == 0) text += "    - [x] nested done \xE2\x9C\x85 " + day + "\n- [-] dropped\n";
    if (i % 3 == 0 && n < 5) text += "- [/] doing now\n  - [ ] child of now\n";
  }
  return text;
}

TEST(RowOutlineTest, RepliesEqualThoseBuiltFromTheWholeOutline) {
  IndexFixture fx;
  // Enough notes that every group passes its row cap before the last notes.
  for (int n = 0; n < 100; ++n) {
    ASSERT_TRUE(derived::index_page(fx.conn, "n" + std::to_string(n) + ".md", note_text(n)));
  }
  // A template's tasks are in no list; the folder sorts after the notes, past every row cap.
  ASSERT_TRUE(derived::index_page(fx.conn, "templates/day.md", note_text(0)));
  auto whole = derived::read_context_outline(fx.conn);
  ASSERT_TRUE(whole) << whole.error().message();

  auto list = read_task_list_rows(fx.conn);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_LT(list->rows.outline.size(), whole->size());
  auto reference = derived::read_task_rows(fx.conn);
  ASSERT_TRUE(reference);
  reference->outline = *whole;
  const auto groups = group_task_rows(std::move(*list));
  EXPECT_TRUE(groups[1].truncated);
  EXPECT_FALSE(groups[0].truncated);
  EXPECT_EQ(task_groups_json(groups).dump(),
            task_groups_json(group_task_rows(task_list_page(std::move(*reference)))).dump());

  auto rows = derived::read_agenda_rows(fx.conn);
  ASSERT_TRUE(rows) << rows.error().message();
  const auto day = dates::task_day_context(1741000000, 60, "00:00");  // 2025-03-03
  auto shown_only = agenda_reply(*rows, TasksConfig{}, day, [&](std::span<const derived::IndexedTask* const> shown) {
    return derived::read_row_outline(fx.conn, shown);
  });
  ASSERT_TRUE(shown_only) << shown_only.error().message();
  auto from_whole = agenda_reply(*rows, TasksConfig{}, day, [&](std::span<const derived::IndexedTask* const>) {
    return Result<derived::ContextOutline>(*whole);
  });
  ASSERT_TRUE(from_whole);
  EXPECT_EQ(shown_only->dump(), from_whole->dump());
  EXPECT_NE(shown_only->dump().find("\"kind\":\"parent\""), std::string::npos);
}

}  // namespace
}  // namespace tovel::tasks
