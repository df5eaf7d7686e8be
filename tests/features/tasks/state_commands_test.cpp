// The task state commands through the headless application: a real vault on disk, the real cache.db
// and the real page history, and a clock pinned by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "features/files/commands/commands.hpp"
#include "features/files/save.hpp"
#include "features/session/commands.hpp"
#include "features/session/store.hpp"
#include "features/settings/modules.hpp"
#include "features/tasks/edit_path.hpp"
#include "features/vaults/registry.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::tasks {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;

// 2024-05-08T12:00:00Z.
constexpr std::int64_t k2024_05_08_noon = 1715169600;

// Exercises changes to task lines from the command down to the note's bytes, the index and the
// page history. A caller names a block by its position and proves its view of the page with a
// content hash, which this helper computes in the same form as the replies. The tests therefore
// write a note, hash that text, invoke a command, and then look at both the reply and the disk.
// The pinned clock makes the written dates predictable. Refused edits must leave the file
// untouched, while a failed reindex must not turn a completed write into an error.
std::string hash_of(std::string_view text) { return files::hash_hex(fnv1a64(text)); }

// Each test gets its own application with one registered, empty vault. The queries below open the
// databases directly, so they check what was stored and not what a command claims.
class TaskStateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands must announce nothing themselves; the file watcher would report the fixture's own
    // writes (the registry in config.toml) at moments of its choosing.
    watch::shutdown_watch(h.app());
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // The notes are addressed through the path the registry answered, so the tests and the
    // commands agree on one folder.
    root = vault->path;
    // The fixture keeps its own pointer to the clock it hands to the application, so a test can
    // move the time between two commands.
    clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(k2024_05_08_noon)));
    h.app().states().manage<Clock>(clock);
  }

  void write(std::string_view rel, std::string_view bytes) { tovel::testing::spit(root / std::string(rel), bytes); }
  std::string read(std::string_view rel) { return tovel::testing::slurp(root / std::string(rel)); }

  // The sequence number counts every block of the page from 0, headings and blank lines included,
  // not just tasks. The offset is the caller's distance from UTC in minutes.
  Reply set_state(std::string_view rel, std::uint32_t seq, std::string_view from, std::string_view to,
                  std::string_view hash, int offset = 0) {
    return h.invoke("set_task_state", {{"vaultId", id},
                                       {"relPath", rel},
                                       {"seq", seq},
                                       {"fromState", from},
                                       {"toState", to},
                                       {"expectedPageHash", hash},
                                       {"utcOffsetMinutes", offset}});
  }
  // The line a one-task note holds after a state change that must succeed.
  std::string changed_line(std::string_view line, std::string_view from, std::string_view to, int offset = 0) {
    write("t.md", std::string(line) + "\n");
    // The task is the only block, hence position 0, and the hash is taken from the file just
    // written, so the view is always current.
    Reply r = set_state("t.md", 0, from, to, hash_of(read("t.md")), offset);
    EXPECT_TRUE(r.ok) << line << " -> " << r.value.dump();
    return read("t.md");
  }
  Json bulk(Json changes) {
    Reply r = h.invoke("set_task_states_bulk", {{"vaultId", id}, {"changes", std::move(changes)}, {"utcOffsetMinutes", 0}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // The keys of a row are in snake case, unlike the camel case arguments of the command that
  // carries it.
  static Json row(std::string_view rel, std::uint32_t seq, std::string_view from, std::string_view to,
                  std::string_view hash) {
    return Json{{"rel_path", rel}, {"seq", seq}, {"from_state", from}, {"to_state", to}, {"expected_page_hash", hash}};
  }

  // "state|scheduled|done" of the indexed block, or "" without one.
  std::string indexed(std::string_view rel, int seq) {
    auto path = cache_db_path(h.app().states().get<CacheDb>()->data_root(), id);
    // A cache that was never created reads as "", the same answer as a block that is not indexed.
    // Failures to open or query also end there, so "" alone does not tell these cases apart.
    if (!path || !fs::exists(*path)) return "";
    auto conn = sqlite::Connection::open(*path, sqlite::kOpenReadOnly);
    if (!conn) return "";
    // COALESCE is needed because joining a NULL with || makes the whole text NULL; a missing date
    // must leave just its own field empty, as in "done|2024-05-06|".
    auto stmt = conn->prepare(
        "SELECT COALESCE(b.task_state, '') || '|' || COALESCE(b.task_scheduled, '') || '|' || "
        "COALESCE(b.task_done, '') FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.rel_path = ?1 AND b.seq = ?2");
    if (!stmt || !stmt->bind(1, rel) || !stmt->bind(2, static_cast<std::int64_t>(seq))) return "";
    auto step = stmt->step();
    return step && *step ? stmt->column_text(0) : "";
  }
  // How many revisions of the kind page history holds for the path.
  std::int64_t revisions(std::string_view rel, std::string_view kind) {
    auto dir = vault_state_dir(h.app().states().get<CacheDb>()->data_root(), id);
    // No history file means that nothing was ever recorded, which is a true zero. Failures after
    // this point answer -1, so a broken query cannot satisfy a test that expects no revisions.
    if (!dir || !fs::exists(*dir / "history.db")) return 0;
    auto conn = sqlite::Connection::open(*dir / "history.db", sqlite::kOpenReadOnly);
    if (!conn) return -1;
    auto stmt = conn->prepare("SELECT count(*) FROM history_records WHERE path = ?1 AND revision_kind = ?2");
    if (!stmt || !stmt->bind(1, rel) || !stmt->bind(2, kind)) return -1;
    auto step = stmt->step();
    return step && *step ? stmt->column_int(0) : -1;
  }

  Harness h;
  std::string id;
  fs::path root;
  std::shared_ptr<FakeClock> clock;
};

TEST_F(TaskStateCommands, CompletingAWeeklyTaskAdvancesItAndTheAdvanceCanBeUndone) {
  const std::string before = "# Chores\n\n- [ ] water 🔁 every week ⏳ 2024-05-06\n- [ ] other\n";
  write("t.md", before);
  // The heading is block 0 and the blank line block 1, which puts the first task at 2.
  Reply done = set_state("t.md", 2, "todo", "done", hash_of(before));  // the blank line is a block too
  ASSERT_TRUE(done.ok) << done.value.dump();
  // One week after 2024-05-06 is 2024-05-13, already later than the pinned 2024-05-08. The box
  // stays open for the next occurrence, and the completion is recorded only by the done date.
  const std::string advanced = "# Chores\n\n- [ ] water 🔁 every week ⏳ 2024-05-13 ✅ 2024-05-08\n- [ ] other\n";
  EXPECT_EQ(read("t.md"), advanced);
  // `advanced_from` carries the block's former content without its list marker and box; it is what
  // the caller needs to undo the advance.
  EXPECT_EQ(done.value, (Json{{"content", advanced}, {"content_hash", hash_of(advanced)},
                              {"advanced_from", "water 🔁 every week ⏳ 2024-05-06"}}));
  EXPECT_EQ(indexed("t.md", 2), "todo|2024-05-13|2024-05-08");
  EXPECT_EQ(revisions("t.md", "save"), 1);

  // The undo names the states of the original change and the hash the first reply returned, since
  // the page on disk is now the advanced one.
  Reply undo = h.invoke("restore_task_advance", {{"vaultId", id},
                                                 {"relPath", "t.md"},
                                                 {"seq", 2},
                                                 {"fromState", "todo"},
                                                 {"toState", "done"},
                                                 {"content", done.value["advanced_from"]},
                                                 {"expectedPageHash", done.value["content_hash"]}});
  ASSERT_TRUE(undo.ok) << undo.value.dump();
  // Undoing the advance does not reopen the task: the old schedule returns, but the box is ticked
  // and the done date written by the advance is gone.
  const std::string restored = "# Chores\n\n- [x] water 🔁 every week ⏳ 2024-05-06\n- [ ] other\n";
  EXPECT_EQ(read("t.md"), restored);
  EXPECT_EQ(undo.value, (Json{{"content", restored}, {"content_hash", hash_of(restored)}, {"advanced_from", nullptr}}));
  EXPECT_EQ(indexed("t.md", 2), "done|2024-05-06|");
  // The undo is an ordinary save with a revision of its own; it does not remove the one made by
  // the advance.
  EXPECT_EQ(revisions("t.md", "save"), 2);
  EXPECT_TRUE(h.take_events().empty());
}

TEST_F(TaskStateCommands, StateChangesKeepTheDoneAndCancelledDates) {
  struct Case {
    std::string_view line;
    std::string_view from, to;
    std::string_view after;
  };
  const Case cases[] = {
      {"- [ ] pay 📅 2024-05-09", "todo", "done", "- [x] pay 📅 2024-05-09 ✅ 2024-05-08\n"},
      {"- [x] pay ✅ 2024-05-01", "done", "cancelled", "- [-] pay ❌ 2024-05-08\n"},
      {"- [-] pay ❌ 2024-05-01", "cancelled", "todo", "- [ ] pay\n"},
      {"- [-] pay ❌ 2024-05-01", "cancelled", "done", "- [x] pay ✅ 2024-05-08\n"},
      {"- [x] pay ✅ 2024-05-01", "done", "now", "- [/] pay\n"},
      // A rule with one remaining time is spent by this completion: no advance.
      {"- [ ] once 🔁 every day for 1 times ⏳ 2024-05-06", "todo", "done",
       "- [x] once 🔁 every day for 1 times ⏳ 2024-05-06 ✅ 2024-05-08\n"},
      // The block anchor stays at the end of an advanced line.
      {"- [ ] water 🔁 every week ⏳ 2024-05-06 ^abc", "todo", "done",
       "- [ ] water 🔁 every week ⏳ 2024-05-13 ✅ 2024-05-08 ^abc\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_line(c.line, c.from, c.to), c.after) << c.line;
}

TEST_F(TaskStateCommands, TheCallersOffsetDecidesTheDate) {
  // 840 minutes are 14 hours, which takes noon UTC to 02:00 on the next day.
  EXPECT_EQ(changed_line("- [ ] a", "todo", "done", 840), "- [x] a ✅ 2024-05-09\n");
  EXPECT_EQ(changed_line("- [ ] a", "todo", "done", 900), "- [x] a ✅ 2024-05-09\n");
  // One second before noon, an offset of minus 12 hours lands on 23:59:59 of the previous day. At
  // noon exactly it would be midnight of 2024-05-08, and the case would not cross the date line.
  clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(k2024_05_08_noon - 1)));
  EXPECT_EQ(changed_line("- [ ] a", "todo", "done", -720), "- [x] a ✅ 2024-05-07\n");
  // The day start moves the agenda's today, never the date a task edit writes.
  h.invoke("set_day_starts", {{"dayStarts", "23:00"}});
  // It is 11:59:59 here, well before 23:00, so a date that followed the day start would come out
  // as 2024-05-07.
  EXPECT_EQ(changed_line("- [ ] a", "todo", "done", 0), "- [x] a ✅ 2024-05-08\n");
}

TEST_F(TaskStateCommands, StaleViewsAreRefusedAndLeaveTheFileAlone) {
  const std::string text = "# Head\n- [ ] a\n";
  const std::string hash = hash_of(text);
  // Hashes are compared as exact text, so the same digits in upper case must be refused like any
  // other mismatch.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, hash);  // the hash of this text has a letter digit
  struct Case {
    std::uint32_t seq;
    std::string_view from;
    std::string expected_hash;
    std::string_view message;
  };
  // The first two rows fail on the hash. The others have the right hash but name a heading, a
  // position without a task, and a task in another state, so the hash alone is not enough to
  // accept an edit.
  const Case cases[] = {
      {1, "todo", upper, "t.md changed since this list was loaded"},
      {1, "todo", hash.substr(1), "t.md changed since this list was loaded"},
      {0, "todo", hash, "the task at line 0 of t.md is not the one this list showed"},
      {2, "todo", hash, "the task at line 2 of t.md is not the one this list showed"},
      {1, "done", hash, "the task at line 1 of t.md is not the one this list showed"},
  };
  for (const auto& c : cases) {
    write("t.md", text);
    // An old, fixed write time exposes even a rewrite with identical bytes, which comparing the
    // content would miss.
    fs::last_write_time(root / "t.md", fs::file_time_type(std::chrono::seconds(1'000'000)));
    Reply r = set_state("t.md", c.seq, c.from, "done", c.expected_hash);
    ASSERT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.value["kind"], "TaskListStale") << c.message;
    EXPECT_EQ(r.value["message"], c.message);
    EXPECT_EQ(read("t.md"), text);
    EXPECT_EQ(fs::last_write_time(root / "t.md"), fs::file_time_type(std::chrono::seconds(1'000'000)));
  }
  EXPECT_EQ(revisions("t.md", "save"), 0);
  // A note that does not exist is reported as such and not as a stale list, although its hash
  // cannot match either.
  Reply missing = set_state("gone.md", 0, "todo", "done", hash);
  EXPECT_EQ(missing.value["kind"], "NotFound") << missing.value.dump();
}

TEST_F(TaskStateCommands, AnEditThatChangesNothingWritesNothing) {
  // A now task normally has no done date. The leftover one shows that a change to the same state
  // does not tidy the line.
  const std::string text = "- [/] a ✅ 2024-05-01\n";
  write("t.md", text);
  fs::last_write_time(root / "t.md", fs::file_time_type(std::chrono::seconds(1'000'000)));
  Reply r = set_state("t.md", 0, "now", "now", hash_of(text));
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The caller still gets the full page and its hash, just as after a real change.
  EXPECT_EQ(r.value, (Json{{"content", text}, {"content_hash", hash_of(text)}, {"advanced_from", nullptr}}));
  EXPECT_EQ(fs::last_write_time(root / "t.md"), fs::file_time_type(std::chrono::seconds(1'000'000)));
  EXPECT_EQ(revisions("t.md", "save"), 0);
  // No write means no reindex either, so the index does not know this block.
  EXPECT_EQ(indexed("t.md", 0), "");
}

TEST_F(TaskStateCommands, ANoteChangedBetweenReadAndWriteIsLeftAsItWas) {
  auto files = files::files_context(h.app());
  ASSERT_TRUE(files) << files.error().message();
  const std::string text = "- [ ] a\n";
  write("t.md", text);
  // The callback changes the note after edit_task_line has read it and before it writes. The
  // expected hash matches at the time of reading, so only the second check, made at the write, can
  // catch the change.
  TaskEditContext ctx{*files, [&] { write("t.md", "- [ ] a edited elsewhere\n"); }};
  // The edit receives the block by value and hands back the changed one; by itself it touches no
  // file.
  auto edit = edit_task_line(ctx, id, "t.md", 0, hash_of(text), [](markdown::Block block) -> Result<EditedBlock> {
    block.task_state = markdown::TaskState::Done;
    return EditedBlock{std::move(block), std::nullopt, std::nullopt};
  });
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message(), "file changed on disk since it was opened: t.md");
  // The text written in between has to survive, which shows that the edit was not laid over it.
  EXPECT_EQ(read("t.md"), "- [ ] a edited elsewhere\n");
  EXPECT_EQ(revisions("t.md", "save"), 0);
}

TEST_F(TaskStateCommands, AFailedReindexStillAnswersTheWrite) {
  tovel::testing::LogCapture logs;
  // With the cache unusable, the file is written but the index cannot follow. The note is the
  // source of truth, so the command answers with success and logs the failure once.
  h.app().states().get<CacheDb>()->poison_for_tests();
  EXPECT_EQ(changed_line("- [ ] a", "todo", "done"), "- [x] a ✅ 2024-05-08\n");
  EXPECT_EQ(logs.count("reindex after set_task_state failed"), 1u);
}

TEST_F(TaskStateCommands, BulkRowsChainOnOnePageAndReportStaleAndFailedRows) {
  const std::string a = "- [ ] one\n- [ ] two\n- [ ] three\n- [ ] four\n";
  const std::string b = "- [ ] b\n";
  write("a.md", a);
  write("b.md", b);
  // Every row carries the hash from when the list was loaded, although each change alters the
  // page. Once a row has succeeded, later rows with that same hash are accepted against the page
  // as the batch left it. A row with another hash for the same page is stale.
  const Json reply = bulk(Json::array({
      row("a.md", 0, "todo", "done", hash_of(a)),
      row("a.md", 0, "todo", "done", hash_of(a)),  // the first row made it done
      row("a.md", 1, "todo", "cancelled", hash_of(a)),
      row("a.md", 2, "todo", "now", hash_of(a)),
      row("a.md", 3, "todo", "done", hash_of(b)),  // another view of a.md: not tried
      row("b.md", 0, "todo", "done", hash_of(b)),
      row("c.md", 0, "todo", "done", hash_of(b)),  // no such note
  }));
  // The seven rows divide into four changed (three in a.md, one in b.md), two stale and one
  // failed; one bad row does not stop those after it.
  EXPECT_EQ(reply["changed"], 4);
  EXPECT_EQ(reply["stale"], Json::parse(R"([{"rel_path":"a.md","seq":0},{"rel_path":"a.md","seq":3}])"));
  ASSERT_EQ(reply["failed"].size(), 1u) << reply.dump();
  EXPECT_EQ(reply["failed"][0]["rel_path"], "c.md");
  EXPECT_EQ(reply["failed"][0]["seq"], 0);
  EXPECT_EQ(reply["failed"][0]["reason_spec"]["kind"], "NotFound") << reply.dump();
  EXPECT_EQ(read("a.md"), "- [x] one ✅ 2024-05-08\n- [-] two ❌ 2024-05-08\n- [/] three\n- [ ] four\n");
  EXPECT_EQ(read("b.md"), "- [x] b ✅ 2024-05-08\n");
  // Each changed row is saved separately, so three changes to one page leave three revisions.
  EXPECT_EQ(revisions("a.md", "save"), 3);
}

TEST_F(TaskStateCommands, AfterAFailedFirstRowThePageIsCheckedAgainstEachRowsOwnHash) {
  const std::string a = "# Head\n- [ ] one\n";
  write("a.md", a);
  // The first row matches the hash but points at a heading, so it must not open a chain for the
  // page. If it did, the second row would be measured by the first row's hash and the third might
  // not be judged on its own.
  const Json reply = bulk(Json::array({
      row("a.md", 0, "todo", "done", hash_of(a)),      // a heading: stale, nothing recorded
      row("a.md", 1, "todo", "done", "0000000000000000"),  // checked against its own hash
      row("a.md", 1, "todo", "done", hash_of(a)),
  }));
  EXPECT_EQ(reply["changed"], 1);
  EXPECT_EQ(reply["stale"].size(), 2u) << reply.dump();
  EXPECT_EQ(read("a.md"), "# Head\n- [x] one ✅ 2024-05-08\n");
}

TEST_F(TaskStateCommands, BulkLimitsAndTheEmptyList) {
  EXPECT_EQ(bulk(Json::array()), Json::parse(R"({"changed":0,"stale":[],"failed":[]})"));
  Json rows = Json::array();
  // The note does not exist yet, so every row fails individually; that makes the number of
  // failures a count of the rows that were run.
  for (int i = 0; i < 3000; ++i) rows.push_back(row("a.md", 0, "todo", "todo", "x"));
  const Json accepted = bulk(rows);
  EXPECT_EQ(accepted["failed"].size(), 3000u);  // every row ran (and found no note)
  rows.push_back(row("a.md", 0, "todo", "todo", "x"));
  // With the note in place, the refusal below can only come from the number of rows. The limit
  // applies to the request as a whole: 3000 rows pass and 3001 are refused.
  write("a.md", "- [ ] a\n");
  Reply refused = h.invoke("set_task_states_bulk", {{"vaultId", id}, {"changes", rows}, {"utcOffsetMinutes", 0}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "invalid path: a bulk task change carries at most 3000 rows, not 3001");
  Reply bad_state = h.invoke("set_task_states_bulk", {{"vaultId", id},
                                                      {"changes", Json::array({row("a.md", 0, "todo", "open", "x")})},
                                                      {"utcOffsetMinutes", 0}});
  ASSERT_FALSE(bad_state.ok);
  // An unknown state name is rejected while the arguments are decoded, so the error is a plain
  // string instead of an object with a kind and a message.
  EXPECT_TRUE(bad_state.value.is_string()) << bad_state.value.dump();
}

TEST_F(TaskStateCommands, AnUnreadableScheduleFailsTheStateCommandsBeforeTheNoteIsRead) {
  write("t.md", "- [ ] a\n");
  const fs::path config = h.environment().at("TOVEL_CONFIG");
  // The key goes in front because in TOML a line after a table header would belong to that table
  // and not to the top level.
  tovel::testing::spit(config, "tasks = 5\n" + tovel::testing::slurp(config));
  ASSERT_TRUE(h.app().states().get<AppState>()->reload_from_disk());
  Reply single = set_state("t.md", 0, "todo", "done", hash_of("- [ ] a\n"));
  EXPECT_EQ(single.value["kind"], "Config") << single.value.dump();
  // Even an empty list fails, so the schedule is read before the rows are looked at.
  Reply many = h.invoke("set_task_states_bulk", {{"vaultId", id}, {"changes", Json::array()}, {"utcOffsetMinutes", 0}});
  EXPECT_EQ(many.value["kind"], "Config") << many.value.dump();
  EXPECT_EQ(read("t.md"), "- [ ] a\n");
}

TEST_F(TaskStateCommands, ANewDayStartReplansTheActiveVaultsNotificationsOnly) {
  std::vector<std::string> replanned;
  // Replacing this service records the vault of each replanning request in place of carrying it
  // out.
  h.app().states().get<files::NoteServices>()->reconcile_notifications_after_change =
      [&](std::string_view vault_id) { replanned.emplace_back(vault_id); };
  auto& state = *h.app().states().get<AppState>();
  auto& store = *h.app().states().get<WorkspaceSessionStore>();

  // No active vault in the saved session: the setting is written, nothing is planned.
  ASSERT_TRUE(h.invoke("set_day_starts", {{"dayStarts", "05:00"}}).ok);
  EXPECT_TRUE(replanned.empty());

  session::WorkspaceSession saved;
  saved.active_vault_id = id;
  // The command finds the active vault through the saved session, so the session has to be stored
  // before a replan can be expected.
  ASSERT_TRUE(session::write_workspace_session(store, saved, modules_config_or_default(state)));
  // Neither another setting nor a refused day start may cause a replan; the list is checked after
  // both.
  ASSERT_TRUE(h.invoke("set_warning_days", {{"warningDays", 3}}).ok);
  EXPECT_FALSE(h.invoke("set_day_starts", {{"dayStarts", "5:00"}}).ok);
  EXPECT_TRUE(replanned.empty());
  ASSERT_TRUE(h.invoke("set_day_starts", {{"dayStarts", "06:00"}}).ok);
  // Comparing the whole list proves that exactly one request was made and that it named the active
  // vault.
  EXPECT_EQ(replanned, std::vector<std::string>{id});
}

}  // namespace
}  // namespace tovel::tasks
