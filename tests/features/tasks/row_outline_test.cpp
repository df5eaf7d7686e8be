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
#include "kernel/store/cache_db.hpp"
#include "support/temp_dir.hpp"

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
  // Enough notes that every group passes its row cap before the last notes; one transaction, one sync.
  ASSERT_TRUE(fx.conn.exec("BEGIN"));
  for (int n = 0; n < 100; ++n) {
    ASSERT_TRUE(derived::index_page(fx.conn, "n" + std::to_string(n) + ".md", note_text(n)));
  }
  // A template's tasks are in no list; the folder sorts after the notes, past every row cap.
  ASSERT_TRUE(derived::index_page(fx.conn, "templates/day.md", note_text(0)));
  ASSERT_TRUE(fx.conn.exec("COMMIT"));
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

// A cache.db from before the agenda's task index, opened by this build: the agenda and the task
// list answer exactly as they did, and the agenda's rows come through that index.
TEST(RowOutlineTest, RepliesAlikeBeforeAndAfterTheTaskIndex) {
  tovel::testing::TempDir temp{"tovel-tasks"};
  const auto path = temp.path() / "cache.db";
  const auto day = dates::task_day_context(1741000000, 60, "00:00");  // 2025-03-03
  const auto replies = [&](sqlite::Connection& conn) {
    std::string out;
    auto rows = derived::read_agenda_rows(conn);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    auto agenda = agenda_reply(*rows, TasksConfig{}, day, [&](std::span<const derived::IndexedTask* const> shown) {
      return derived::read_row_outline(conn, shown);
    });
    EXPECT_TRUE(agenda);
    auto list = read_task_list_rows(conn);
    EXPECT_TRUE(list);
    if (!agenda || !list) return out;
    return agenda->dump() + "\n" + task_groups_json(group_task_rows(std::move(*list))).dump();
  };

  std::string before;
  {
    auto earlier = derived::testing::cache_db_of_release(path, 6);
    // Tasks amid other blocks, and pages indexed out of path order; one transaction, one sync.
    ASSERT_TRUE(earlier.exec("BEGIN"));
    for (int n = 99; n >= 0; --n) {
      ASSERT_TRUE(derived::index_page(earlier, "n" + std::to_string(n % 10) + "/" + std::to_string(n) + ".md", note_text(n)));
    }
    ASSERT_TRUE(derived::index_page(earlier, "templates/day.md", note_text(0)));
    ASSERT_TRUE(earlier.exec("COMMIT"));
    before = replies(earlier);
  }
  ASSERT_NE(before.find("\"truncated\":true"), std::string::npos);

  auto conn = open_cache_db(path);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(replies(*conn), before);
  auto plan = conn->prepare(
      "EXPLAIN QUERY PLAN SELECT b.seq FROM pages p CROSS JOIN blocks b ON b.page_id = p.id "
      "WHERE b.block_type = 'task' AND b.task_state IS NOT NULL ORDER BY p.rel_path, b.seq");
  ASSERT_TRUE(plan);
  std::string steps;
  while (*plan->step()) steps += plan->column_text(3) + "\n";
  EXPECT_NE(steps.find("blocks_task_page"), std::string::npos) << steps;
}

}  // namespace
}  // namespace tovel::tasks
