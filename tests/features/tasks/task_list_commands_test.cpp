// The task list through the headless application: small vaults on disk, indexed into their real
// cache.db by the command's first query.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "features/vaults/registry.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"

namespace tovel::tasks {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;
using Notes = std::map<std::string, std::string>;

class TaskListCommands : public ::testing::Test {
 protected:
  void SetUp() override { watch::shutdown_watch(h.app()); }

  // A new vault holding the notes; its id.
  std::string vault(const Notes& notes) {
    // The counter gives every vault of a test a folder of its own, starting at "vault1".
    const fs::path folder = h.root() / ("vault" + std::to_string(++vaults));
    fs::create_directories(folder);
    for (const auto& [rel, text] : notes) {
      // A note's path may contain folders, as in "templates/daily.md", and these must exist before
      // the file can be written.
      fs::create_directories((folder / rel).parent_path());
      tovel::testing::spit(folder / rel, text);
    }
    auto registered = vaults::register_vault_folder(*h.app().states().get<AppState>(), folder, std::nullopt);
    EXPECT_TRUE(registered) << registered.error().message();
    // The check above does not end the function, so a failed registration has to return something
    // without reading the missing value.
    return registered ? registered->id : "";
  }
  Json tasks(const std::string& id) {
    Reply r = h.invoke("vault_tasks", {{"vaultId", id}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  Json group(const std::string& id, std::size_t index) { return tasks(id)["groups"][index]; }
  // "rel_path#seq" of each row of the group, with "*" before a row that starts a section.
  static std::vector<std::string> rows_of(const Json& group) {
    std::vector<std::string> out;
    for (const Json& row : group["rows"]) {
      out.push_back(std::string(row["starts_section"].get<bool>() ? "*" : "") + row["rel_path"].get<std::string>() +
                    "#" + std::to_string(row["seq"].get<int>()));
    }
    return out;
  }

  Harness h;
  int vaults = 0;
};

// The running number makes every row's content distinct, so a test can tell exactly which rows
// were kept.
std::string todo_lines(int count, std::string_view word) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "- [ ] " + std::string(word) + std::to_string(i) + "\n";
  return out;
}

TEST_F(TaskListCommands, AVaultWithoutTasksAnswersFourEmptyGroups) {
  // A bullet without a box is not a task, so the note adds nothing to any group. All four groups
  // are still present, each with a total of 0.
  const std::string id = vault({{"a.md", "# Just text\n\n- a bullet\n"}});
  Json expected = Json::object();
  expected["groups"] = Json::array();
  for (const char* state : {"now", "todo", "done", "cancelled"}) {
    expected["groups"].push_back(Json{{"state", state}, {"rows", Json::array()}, {"total", 0}, {"truncated", false}});
  }
  EXPECT_EQ(tasks(id), expected);
}

TEST_F(TaskListCommands, AGroupKeepsItsFirst500RowsAndCountsThemAll) {
  const std::string id = vault({{"b.md", todo_lines(201, "b")},
                                {"a.md", todo_lines(300, "a") + "- [/] busy\n- [x] over\n"}});
  const Json groups = tasks(id)["groups"];
  const Json& todo = groups[1];
  ASSERT_EQ(todo["rows"].size(), 500u);
  // The total counts the row that was cut off, and the flag is set because 501 exceeds the 500
  // rows returned.
  EXPECT_EQ(todo["total"], 501);
  EXPECT_EQ(todo["truncated"], true);
  EXPECT_EQ(todo["rows"][0]["content"], "a0");
  EXPECT_EQ(todo["rows"][299]["content"], "a299");
  // Rows are ordered by path and then by position: a.md fills places 0 to 299, b.md follows with
  // b0 at 300, and b200 is the one dropped.
  EXPECT_EQ(todo["rows"][300]["content"], "b0");
  EXPECT_EQ(todo["rows"][499]["content"], "b199");
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(groups[i]["rows"].size(), 1u) << i;
    EXPECT_EQ(groups[i]["total"], 1) << i;
    EXPECT_EQ(groups[i]["truncated"], false) << i;
  }
  EXPECT_EQ(groups[0]["rows"][0]["content"], "busy");
  EXPECT_EQ(groups[2]["rows"][0]["content"], "over");
}

TEST_F(TaskListCommands, OnlyTheTemplatesFolderIsLeftOut) {
  const std::string id = vault({{"templates/daily.md", "- [ ] from template\n"},
                                {"my templates/x.md", "- [ ] in my templates\n"},
                                {"templates.md", "- [ ] in templates.md\n"},
                                {"Templates/y.md", "- [ ] in Templates\n"}});
  const Json todo = group(id, 1);
  // The exclusion needs the exact folder name in lower case, so "Templates", "my templates" and a
  // note called templates.md all stay. The order is by bytes, which puts capital T before m and t.
  EXPECT_EQ(rows_of(todo), (std::vector<std::string>{"*Templates/y.md#0", "*my templates/x.md#0", "*templates.md#0"}));
  EXPECT_EQ(todo["total"], 3);
}

TEST_F(TaskListCommands, AnUnknownStoredStateDropsTheRowFromEveryCount) {
  const std::string id = vault({{"a.md", "- [ ] kept\n- [ ] odd\n"}});
  ASSERT_EQ(group(id, 1)["total"], 2);  // indexes the vault
  {
    // The inner scope closes this connection before the command opens the same database again.
    auto path = cache_db_path(h.app().states().get<CacheDb>()->data_root(), id);
    ASSERT_TRUE(path);
    auto conn = sqlite::Connection::open(*path, sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn);
    // The file is left alone, so the next query finds nothing to reindex and meets the altered
    // row.
    ASSERT_TRUE(conn->exec("UPDATE blocks SET task_state = 'later' WHERE content = 'odd'"));
  }
  const Json groups = tasks(id)["groups"];
  EXPECT_EQ(rows_of(groups[1]), (std::vector<std::string>{"*a.md#0"}));
  // Adding up all the groups shows that the row was not moved to another one: of two tasks only
  // one is still counted.
  int total = 0;
  for (const Json& g : groups) total += g["total"].get<int>();
  EXPECT_EQ(total, 1);
}

TEST_F(TaskListCommands, SectionsStartAtANewNoteOrContextOfTheGroup) {
  const std::string id = vault({{"a.md",
                                 "# Alpha\n"
                                 "- [ ] one ^anc1\n"
                                 "- [ ] two\n"
                                 "- [x] settled\n"
                                 "- [ ] three\n"
                                 "# Beta\n"
                                 "- [ ] four\n"
                                 "  - [ ] nested\n"},
                                {"b.md", "- [ ] alone\n- [x] closed\n"}});
  const Json groups = tasks(id)["groups"];
  // A row is compared with the one before it in its own group. The done task at position 3
  // therefore does not split the Alpha section, and position 4 starts none. The nested task at 7
  // does start one, because its context is its parent task and not the heading.
  EXPECT_EQ(rows_of(groups[1]),
            (std::vector<std::string>{"*a.md#1", "a.md#2", "a.md#4", "*a.md#6", "*a.md#7", "*b.md#0"}));
  // The done group has its own sections, so b.md#1 starts one although another task precedes it in
  // the note.
  EXPECT_EQ(rows_of(groups[2]), (std::vector<std::string>{"*a.md#3", "*b.md#1"}));

  const Json first = groups[1]["rows"][0];
  std::vector<std::string> keys;
  // The keys are gathered in iteration order, so the test also fixes the order in which the fields
  // are sent.
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rel_path", "title", "seq", "state", "content", "anchor_id", "context",
                                            "starts_section", "page_hash"}));
  EXPECT_EQ(first["anchor_id"], "anc1");
  // The title comes from the note's name and not from its first heading, "Alpha".
  EXPECT_EQ(first["title"], "a");
  EXPECT_EQ(first["state"], "todo");
  EXPECT_EQ(first["context"], (Json{{"kind", "heading"}, {"text", "Alpha"}, {"chain", {"Alpha"}}}));
  EXPECT_EQ(first["page_hash"].get<std::string>().size(), 16u);
  // The chain runs from the outermost heading to the nearest parent, while the text repeats only
  // the last link.
  EXPECT_EQ(groups[1]["rows"][4]["context"], (Json{{"kind", "parent"}, {"text", "four"}, {"chain", {"Beta", "four"}}}));
  // A task with neither a heading nor a parent above it gets null as its context, not an empty
  // object.
  const Json alone = groups[1]["rows"][5];
  EXPECT_EQ(alone["anchor_id"], nullptr);
  EXPECT_EQ(alone["context"], nullptr);
}

TEST_F(TaskListCommands, AnUnknownVaultFails) {
  Reply r = h.invoke("vault_tasks", {{"vaultId", "0123456789abcdef"}});
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace tovel::tasks
