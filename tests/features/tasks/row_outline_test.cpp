// The task list and the agenda read the outline of only the notes whose rows they show, and the
// agenda reads whole only the rows it shows; their replies must be what the whole vault's outline
// gives, including past the row caps, and what a cache.db of an earlier release gives once upgraded.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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
    // Conflicts: folded under the plan, on their own, and two markers that agree (no conflict).
    if (i % 4 == 0) text += "    - [x] nested twice \xE2\x9C\x85 " + day + " \xE2\x9C\x85 2025-03-20\n";
    if (i % 5 == 0) text += "- [x] closed and dropped \xE2\x9C\x85 " + day + " \xE2\x9D\x8C 2025-03-20\n";
    if (i % 7 == 0) text += "- [x] closed alike \xE2\x9C\x85 " + day + " \xE2\x9C\x85 " + day + "\n";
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

  auto keys = derived::read_agenda_keys(fx.conn);
  ASSERT_TRUE(keys) << keys.error().message();
  const auto day = dates::task_day_context(1741000000, 60, "00:00");  // 2025-03-03
  auto shown_only = agenda_reply(*keys, TasksConfig{}, day, agenda_reads_of(fx.conn, *keys));
  ASSERT_TRUE(shown_only) << shown_only.error().message();
  AgendaReads whole_outline = agenda_reads_of(fx.conn, *keys);
  whole_outline.shown = [&, read = whole_outline.shown](std::span<const derived::AgendaTaskKey* const> shown) {
    auto rows = read(shown);
    if (rows) rows->outline = *whole;
    return rows;
  };
  auto from_whole = agenda_reply(*keys, TasksConfig{}, day, whole_outline);
  ASSERT_TRUE(from_whole);
  EXPECT_EQ(shown_only->dump(), from_whole->dump());
  EXPECT_NE(shown_only->dump().find("\"kind\":\"parent\""), std::string::npos);
}

std::string row_text(const derived::IndexedTask& t) {
  const auto date = [](const std::optional<dates::CivilDate>& d) { return d ? dates::format_iso_date(*d) : "-"; };
  return t.rel_path + "|" + t.title + "|" + t.page_hash + "|" + std::to_string(t.seq) + "|" + std::to_string(t.depth) +
         "|" + std::string(t.state.token()) + "|" + t.content + "|" + t.anchor_id.value_or("-") + "|" + date(t.scheduled) +
         "|" + date(t.due) + "|" + date(t.done) + "|" + date(t.cancelled) + "|" + t.rule.value_or("-") + "|" +
         (t.estimate_min ? std::to_string(*t.estimate_min) : "-") + "|" +
         (t.enclosing_task ? std::to_string(*t.enclosing_task) : "-");
}

// The rows the agenda shows and their notes' outline, read in one walk of each note or, for a note
// whose rows shown are all at the top of their lists, through its headings, are those the rows
// read by key and the outline read for them give, whatever rows of a note are shown and in
// whatever order; a row that left the index fails the read.
TEST(RowOutlineTest, ShownRowsReadWithTheirOutlineEqualThoseReadApart) {
  IndexFixture fx;
  ASSERT_TRUE(fx.conn.exec("BEGIN"));
  for (int n = 0; n < 12; ++n) {
    ASSERT_TRUE(derived::index_page(fx.conn, "n" + std::to_string(n) + ".md", note_text(n)));
  }
  ASSERT_TRUE(fx.conn.exec("COMMIT"));
  auto keys = derived::read_agenda_keys(fx.conn);
  ASSERT_TRUE(keys) << keys.error().message();
  const std::size_t count = keys->rows.size();
  ASSERT_GT(count, 100u);
  struct Case {
    std::string name;
    std::function<bool(std::size_t)> takes;
    bool reversed;
  };
  const std::vector<Case> cases = {
      {"every task", [](std::size_t) { return true; }, false},
      {"every third, backwards", [](std::size_t i) { return i % 3 == 0; }, true},
      {"one in 17", [](std::size_t i) { return i % 17 == 5; }, false},
      {"the last task only", [&](std::size_t i) { return i + 1 == count; }, false},
      {"none", [](std::size_t) { return false; }, false},
      {"the tasks at the top of their lists", [&](std::size_t i) { return keys->rows[i].depth == 0; }, false},
      {"one in 4 at the top, backwards", [&](std::size_t i) { return keys->rows[i].depth == 0 && i % 4 == 1; }, true},
      {"the top ones of half the notes and nested ones of the rest",
       [&](std::size_t i) { return (keys->rows[i].page % 2 == 0) == (keys->rows[i].depth == 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const derived::AgendaTaskKey*> shown;
    for (std::size_t i = 0; i < count; ++i) {
      if (c.takes(i)) shown.push_back(&keys->rows[i]);
    }
    if (c.reversed) std::ranges::reverse(shown);
    auto together = derived::read_agenda_shown(fx.conn, *keys, shown);
    ASSERT_TRUE(together) << together.error().message();
    auto rows = derived::read_agenda_tasks(fx.conn, *keys, shown);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(together->rows.size(), rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ(row_text(together->rows[i]), row_text((*rows)[i])) << i;
    std::vector<const derived::IndexedTask*> row_ptrs;
    for (const auto& t : *rows) row_ptrs.push_back(&t);
    auto outline = derived::read_agenda_outline(fx.conn, *keys, row_ptrs);
    ASSERT_TRUE(outline) << outline.error().message();
    EXPECT_EQ(together->outline, *outline);
  }
  // The outline holds entries of nested rows, so the bounds' depths were exercised.
  std::vector<const derived::AgendaTaskKey*> every;
  for (const auto& key : keys->rows) every.push_back(&key);
  auto all = derived::read_agenda_shown(fx.conn, *keys, every);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::ranges::any_of(all->outline, [](const auto& note) {
    return std::ranges::any_of(note.second, [](const derived::OutlineEntry& e) { return e.list_item; });
  }));

  // A shown row gone from the index, first or last of its note's rows shown, among nested rows
  // or among rows at the top of their lists only.
  std::vector<const derived::AgendaTaskKey*> top;
  for (const auto& key : keys->rows) {
    if (key.depth == 0) top.push_back(&key);
  }
  ASSERT_GT(top.size(), 2u);
  for (const auto* among : {&every, &top}) {
    for (const derived::AgendaTaskKey* gone : {among->front(), among->back(), (*among)[among->size() / 2]}) {
      ASSERT_TRUE(fx.conn.exec("BEGIN"));
      ASSERT_TRUE(fx.conn.exec("DELETE FROM blocks WHERE page_id = " + std::to_string(keys->page_ids[gone->page]) +
                               " AND seq = " + std::to_string(gone->seq)));
      auto missing = derived::read_agenda_shown(fx.conn, *keys, *among);
      EXPECT_FALSE(missing);
      ASSERT_TRUE(fx.conn.exec("ROLLBACK"));
    }
  }
}

// A cache.db of the release before the agenda's key index, holding what this build indexes, opened
// by this build: the agenda and the task list answer exactly as over a fresh cache.db, counting the
// same conflicts, and the agenda's keys come from that index alone.
TEST(RowOutlineTest, RepliesAlikeBeforeAndAfterTheAgendaIndex) {
  tovel::testing::TempDir temp{"tovel-tasks"};
  const auto day = dates::task_day_context(1741000000, 60, "00:00");  // 2025-03-03
  const auto replies = [&](sqlite::Connection& conn) {
    std::string out;
    auto keys = derived::read_agenda_keys(conn);
    EXPECT_TRUE(keys) << keys.error().message();
    if (!keys) return out;
    auto agenda = agenda_reply(*keys, TasksConfig{}, day, agenda_reads_of(conn, *keys));
    EXPECT_TRUE(agenda);
    auto list = read_task_list_rows(conn);
    EXPECT_TRUE(list);
    if (!agenda || !list) return out;
    return agenda->dump() + "\n" + task_groups_json(group_task_rows(std::move(*list))).dump();
  };

  const auto fresh_path = temp.path() / "fresh.db";
  std::string fresh;
  {
    auto conn = open_cache_db(fresh_path);
    ASSERT_TRUE(conn) << conn.error().message();
    // Tasks amid other blocks, and pages indexed out of path order; one transaction, one sync.
    ASSERT_TRUE(conn->exec("BEGIN"));
    for (int n = 99; n >= 0; --n) {
      ASSERT_TRUE(derived::index_page(*conn, "n" + std::to_string(n % 10) + "/" + std::to_string(n) + ".md", note_text(n)));
    }
    ASSERT_TRUE(derived::index_page(*conn, "templates/day.md", note_text(0)));
    ASSERT_TRUE(conn->exec("COMMIT"));
    fresh = replies(*conn);
  }
  ASSERT_NE(fresh.find("\"truncated\":true"), std::string::npos);
  // Conflicts counted in the done bucket and, folded under their open plans, in the plans' buckets.
  std::vector<std::uint64_t> conflicts;
  const auto agenda = nlohmann::json::parse(fresh.substr(0, fresh.find('\n')));
  for (const auto& bucket : agenda["buckets"]) {
    conflicts.push_back(bucket["conflict_count"].get<std::uint64_t>());
  }
  ASSERT_EQ(conflicts.size(), 6u);
  EXPECT_GT(conflicts[4], 0u);
  EXPECT_GT(conflicts[0] + conflicts[1] + conflicts[2], 0u);

  const auto path = temp.path() / "cache.db";
  {
    // The earlier release's file, with the same pages, blocks and links in its own columns.
    auto earlier = derived::testing::cache_db_of_release(path, 7);
    derived::testing::copy_index_rows(earlier, fresh_path);
  }
  auto conn = open_cache_db(path);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(replies(*conn), fresh);
  auto plan = conn->prepare(
      "EXPLAIN QUERY PLAN SELECT page_id, seq, task_state, depth, task_scheduled, task_due, task_done, "
      "task_cancelled, task_close_marks, id FROM blocks WHERE block_type = 'task' AND task_state IS NOT NULL "
      "ORDER BY page_id, seq");
  ASSERT_TRUE(plan);
  std::string steps;
  while (*plan->step()) steps += plan->column_text(3) + "\n";
  EXPECT_NE(steps.find("COVERING INDEX blocks_task_agenda"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

// The agenda's keys read every task's stored columns in their types: a value of another type fails
// the read with SQLite's mismatch code, while a date that does not parse is absent, a state that is
// no task state leaves its row out, and the close marks count from two.
TEST(RowOutlineTest, AgendaKeysReadStoredValuesInTheirTypes) {
  IndexFixture fx;
  ASSERT_TRUE(derived::index_page(fx.conn, "n.md", note_text(1)));
  const std::string first_task = "(SELECT min(id) FROM blocks WHERE block_type = 'task')";
  auto id_rows = fx.conn.prepare("SELECT id, page_id, seq FROM blocks WHERE id = " + first_task);
  ASSERT_TRUE(id_rows && id_rows->step().value_or(false));
  const std::int64_t id = id_rows->column_int(0);
  const std::int64_t page_id = id_rows->column_int(1);
  const std::int64_t seq = id_rows->column_int(2);
  id_rows = sqlite::Statement();
  struct Case {
    std::string set;
    bool fails;
    std::function<void(const derived::AgendaTaskKey*)> check;
  };
  const std::vector<Case> cases = {
      // The text columns keep a number as its text: a BLOB is what stays of another type.
      {"task_due = x'32303235'", true, nullptr},
      {"task_scheduled = x'01'", true, nullptr},
      {"task_state = x'746f646f'", true, nullptr},
      {"task_cancelled = x''", true, nullptr},
      {"depth = 'deep'", true, nullptr},
      {"task_close_marks = 'two'", true, nullptr},
      {"task_close_marks = 2.5", true, nullptr},
      {"task_due = '2025-03-09', task_done = '2025-02-30', task_scheduled = NULL", false,
       [](const derived::AgendaTaskKey* key) {
         ASSERT_NE(key, nullptr);
         EXPECT_EQ(key->due, (dates::CivilDate{2025, 3, 9}));
         EXPECT_EQ(key->done, std::nullopt);
         EXPECT_EQ(key->scheduled, std::nullopt);
       }},
      {"task_state = 'someday'", false, [](const derived::AgendaTaskKey* key) { EXPECT_EQ(key, nullptr); }},
      {"task_state = 5, task_cancelled = 2.5", false,
       [](const derived::AgendaTaskKey* key) { EXPECT_EQ(key, nullptr); }},
      {"task_close_marks = 2, depth = 3", false,
       [](const derived::AgendaTaskKey* key) {
         ASSERT_NE(key, nullptr);
         EXPECT_TRUE(key->close_marks);
         EXPECT_EQ(key->depth, 3);
       }},
      {"task_close_marks = 1, task_state = 'done'", false,
       [](const derived::AgendaTaskKey* key) {
         ASSERT_NE(key, nullptr);
         EXPECT_FALSE(key->close_marks);
         EXPECT_EQ(key->state, markdown::TaskState::Done);
       }},
      {"task_close_marks = NULL", false,
       [](const derived::AgendaTaskKey* key) {
         ASSERT_NE(key, nullptr);
         EXPECT_FALSE(key->close_marks);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(fx.conn.exec("BEGIN"));
    ASSERT_TRUE(fx.conn.exec("UPDATE blocks SET " + c.set + " WHERE id = " + std::to_string(id)));
    auto keys = derived::read_agenda_keys(fx.conn);
    if (c.fails) {
      ASSERT_FALSE(keys);
      EXPECT_EQ(sqlite::primary_code_of(keys.error()), SQLITE_MISMATCH) << keys.error().message();
    } else {
      ASSERT_TRUE(keys) << keys.error().message();
      const derived::AgendaTaskKey* found = nullptr;
      for (const auto& key : keys->rows) {
        if (keys->page_ids[key.page] == page_id && key.seq == seq) found = &key;
      }
      EXPECT_GT(keys->rows.size(), 10u);
      c.check(found);
    }
    ASSERT_TRUE(fx.conn.exec("ROLLBACK"));
  }
}

std::string keys_text(const derived::AgendaKeys& keys) {
  const auto date = [](const std::optional<dates::CivilDate>& d) { return d ? dates::format_iso_date(*d) : "-"; };
  std::string out;
  for (std::size_t i = 0; i < keys.pages.size(); ++i) out += keys.pages[i] + "=" + std::to_string(keys.page_ids[i]) + ";";
  for (const derived::AgendaTaskKey& k : keys.rows) {
    out += "\n" + keys.pages[k.page] + "|" + std::to_string(k.seq) + "|" + std::to_string(k.depth) + "|" +
           std::string(k.state.token()) + "|" + (k.close_marks ? "2" : "0") + "|" + date(k.scheduled) + "|" +
           date(k.due) + "|" + date(k.done) + "|" + date(k.cancelled) + "|" +
           (k.enclosing_task ? std::to_string(*k.enclosing_task) : "-");
  }
  return out;
}

// A large vault's keys are read in ranges of page ids, side by side on connections of their own:
// whatever the number of ranges, inside the caller's transaction or not, they are the one
// statement's keys in its order, and a stored value that fails the read fails it with the same
// error, wherever its range falls.
TEST(RowOutlineTest, KeysReadInRangesEqualThoseOfOneStatement) {
  IndexFixture fx;
  ASSERT_TRUE(fx.conn.exec("BEGIN"));
  for (int n = 0; n < 40; ++n) {
    ASSERT_TRUE(derived::index_page(fx.conn, "n" + std::to_string(n) + ".md", note_text(n)));
  }
  // Listed first but indexed last: the page order is not the id order. The template's tasks stay out.
  ASSERT_TRUE(derived::index_page(fx.conn, "a first.md", note_text(3)));
  ASSERT_TRUE(derived::index_page(fx.conn, "templates/day.md", note_text(0)));
  ASSERT_TRUE(fx.conn.exec("COMMIT"));
  const derived::KeyReadSplit one{.parts = 1, .from_pages = 0};
  auto serial = derived::read_agenda_keys(fx.conn, one);
  ASSERT_TRUE(serial) << serial.error().message();
  ASSERT_GT(serial->rows.size(), 1000u);
  const std::string expected = keys_text(*serial);
  for (const std::size_t parts : {2u, 3u, 7u, 42u, 100u}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    auto split = derived::read_agenda_keys(fx.conn, {.parts = parts, .from_pages = 1});
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(keys_text(*split), expected);
    EXPECT_FALSE(fx.conn.in_transaction());
  }
  ASSERT_TRUE(fx.conn.exec("BEGIN"));
  auto inside = derived::read_agenda_keys(fx.conn, {.parts = 4, .from_pages = 1});
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(keys_text(*inside), expected);
  EXPECT_TRUE(fx.conn.in_transaction());
  ASSERT_TRUE(fx.conn.exec("COMMIT"));

  // A depth stored as text, in the listed page of the highest id and then also in the lowest's.
  for (const char* pick : {"(SELECT id FROM pages WHERE rel_path = 'a first.md')",
                           "(SELECT id FROM pages WHERE rel_path = 'n0.md')"}) {
    SCOPED_TRACE(pick);
    ASSERT_TRUE(fx.conn.exec(std::string("UPDATE blocks SET depth = 'deep' WHERE block_type = 'task' AND page_id = ") +
                             pick));
    auto failed = derived::read_agenda_keys(fx.conn, one);
    ASSERT_FALSE(failed);
    auto split = derived::read_agenda_keys(fx.conn, {.parts = 4, .from_pages = 1});
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), failed.error().message());
    EXPECT_FALSE(fx.conn.in_transaction());
  }
}

}  // namespace
}  // namespace tovel::tasks
