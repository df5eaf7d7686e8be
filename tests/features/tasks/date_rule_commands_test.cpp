// The task date commands, the rule commands, the skip and its undo and the rule preview through the
// headless application: a real vault on disk, the real cache.db and page history, and the clock
// pinned to 2024-03-10.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "features/files/context.hpp"
#include "features/files/save.hpp"
#include "features/vaults/registry.hpp"
#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"
#include "support/file_bytes.hpp"

namespace tovel::tasks {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Harness;
using tovel::testing::Reply;

// 2024-03-10T12:00:00Z.
constexpr std::int64_t k2024_03_10_noon = 1710072000;
// Three tasks before the one the tests edit, so that it is the block at seq 3.
constexpr std::string_view kHead = "- [ ] x0\n- [ ] x1\n- [ ] x2\n";

// The page hash the commands expect and return, worked out over the whole note text and not just
// the edited line.
std::string hash_of(std::string_view text) { return files::hash_hex(fnv1a64(text)); }
// Builds a complete note around one task line. The tests use it for the text before and after an
// edit, so both differ only at seq 3 and any change to the head lines shows up.
std::string note(std::string_view line) { return std::string(kHead) + std::string(line) + "\n"; }

// Each test writes a note, calls a command with the hash of that text, then checks the reply, the
// bytes on disk, the file time and the number of retention requests. A fresh fixture per test
// starts that number at 0.
class DateAndRuleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    watch::shutdown_watch(h.app());
    // The folder must exist before it can be registered as a vault.
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // Taken from the registered vault rather than built again from the harness root, so the tests
    // write to the path the application itself holds.
    root = vault->path;
    h.app().states().manage<Clock>(
        std::make_shared<FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(k2024_03_10_noon))));
    // Count the retention requests, and still pass them on.
    auto services = h.app().states().get<files::NoteServices>();
    ASSERT_TRUE(services);
    // Copied before the member is replaced. Calling through the member from inside the new
    // callback would call that same callback again without end.
    auto previous = services->schedule_history_retention;
    services->schedule_history_retention = [this, previous](std::string_view vault_id) {
      {
        // The lock covers the count alone and is released at the inner brace, so the earlier
        // callback does not run while it is held.
        std::lock_guard lock(mutex);
        ++retention;
      }
      if (previous) previous(vault_id);
    };
  }

  void write(std::string_view rel, std::string_view bytes) {
    tovel::testing::spit(root / std::string(rel), bytes);
    // An old time, so that a write shows.
    fs::last_write_time(root / std::string(rel), fs::file_time_type(std::chrono::seconds(1'000'000)));
  }
  std::string read(std::string_view rel) { return tovel::testing::slurp(root / std::string(rel)); }
  // Compares the file time with the one set by write, so it notices a rewrite even when the bytes
  // come out the same.
  bool untouched(std::string_view rel) {
    return fs::last_write_time(root / std::string(rel)) == fs::file_time_type(std::chrono::seconds(1'000'000));
  }
  // Runs up over the whole test, which is why the table tests compare it with a counter of their
  // own.
  int retentions() {
    std::lock_guard lock(mutex);
    return retention;
  }

  // Takes the arguments by value and adds the vault's id to its own copy, so the tests leave that
  // member out.
  Reply call(std::string_view name, Json args) {
    args["vaultId"] = id;
    return h.invoke(name, std::move(args));
  }
  // set_task_dates on seq 3 of t.md; `dates` holds the from/to keys given.
  Reply set_dates(Json dates, std::string_view hash) {
    dates["relPath"] = "t.md";
    // The head holds seq 0 to 2, which makes the line under test number 3, both here and in the
    // error messages.
    dates["seq"] = 3;
    dates["expectedPageHash"] = hash;
    return call("set_task_dates", std::move(dates));
  }
  // The old rule is a Json value because null is meaningful: it says that the list showed no rule.
  Reply set_rule(std::string_view rel, Json from_rule, std::string_view to_rule, std::string_view hash) {
    return call("set_task_rule", {{"relPath", rel}, {"seq", 3}, {"fromRule", std::move(from_rule)},
                                  {"toRule", to_rule}, {"expectedPageHash", hash}});
  }
  // With an offset of 0 the task is skipped past 2024-03-10.
  Reply skip(std::string_view from_state, std::string_view hash) {
    return call("skip_task_occurrence", {{"relPath", "t.md"}, {"seq", 3}, {"fromState", from_state},
                                         {"expectedPageHash", hash}, {"utcOffsetMinutes", 0}});
  }
  // The full reply to a successful edit: the new text, its hash for the next call and
  // advanced_from, which is null for everything but a skip that moved the task.
  static Json outcome(std::string_view text, Json advanced_from = nullptr) {
    return Json{{"content", text}, {"content_hash", hash_of(text)}, {"advanced_from", std::move(advanced_from)}};
  }
  // Bulk rows name their members with underscores, unlike the arguments of the single commands, so
  // this helper is not interchangeable with set_dates.
  static Json date_row(std::string_view rel, int seq, std::string_view hash, Json dates) {
    dates["rel_path"] = rel;
    dates["seq"] = seq;
    dates["expected_page_hash"] = hash;
    return dates;
  }

  Harness h;
  std::string id;
  fs::path root;
  std::mutex mutex;
  // Guarded by mutex, for reading as well as for counting.
  int retention = 0;
};

// The rows cover both kinds of refusal. A malformed date or one foreign to the state is
// InvalidPath, while dates that do not match the line are TaskListStale. In the last row fromDue
// is left out; that counts as no due date, and the line has one.
TEST_F(DateAndRuleCommands, DateRefusalsLeaveTheNoteAlone) {
  const std::string text = note("- [ ] task 📅 2024-05-01");
  const struct {
    Json dates;
    std::string_view kind;
    std::string_view message;
  } cases[] = {
      {{{"fromDue", "2024-05-01"}, {"toDue", "2024-5-3"}}, "InvalidPath",
       "invalid path: `2024-5-3` is not a `YYYY-MM-DD` date"},
      {{{"fromDue", "2024-05-01"}, {"toDue", "2024-02-30"}}, "InvalidPath",
       "invalid path: `2024-02-30` is not a `YYYY-MM-DD` date"},
      {{{"fromDue", "2024-05-01"}, {"toDue", "2024-05-01"}, {"toDone", "2024-05-02"}}, "InvalidPath",
       "invalid path: the task at line 3 of t.md is not in the state a Done date belongs to"},
      {{{"fromDue", "2024-04-30"}, {"toDue", "2024-05-02"}}, "TaskListStale",
       "the task at line 3 of t.md no longer carries the dates this list showed"},
      {{{"toScheduled", "2024-05-02"}}, "TaskListStale",
       "the task at line 3 of t.md no longer carries the dates this list showed"},
  };
  for (const auto& c : cases) {
    // Written anew for each row so that every case starts from the same text and the old file
    // time.
    write("t.md", text);
    Reply r = set_dates(c.dates, hash_of(text));
    ASSERT_FALSE(r.ok) << c.message;
    EXPECT_EQ(r.value["kind"], c.kind) << c.message;
    EXPECT_EQ(r.value["message"], c.message);
    EXPECT_EQ(read("t.md"), text);
    EXPECT_TRUE(untouched("t.md"));
  }
  // Refused edits never ask for retention, in contrast to edits that succeed without changing
  // anything.
  EXPECT_EQ(retentions(), 0);
}

// With two due fields the first is the one compared, so 2024-05-01 matches, and clearing then
// removes both. A scheduled date that is added goes between the rule and the due date, wherever
// the other fields stand, and the estimate keeps its place at the end.
TEST_F(DateAndRuleCommands, DatesAreSetMovedAndCleared) {
  const struct {
    std::string_view line;
    Json dates;
    std::string_view after;
  } cases[] = {
      // Clearing removes every due field.
      {"- [ ] task 📅 2024-05-01 📅 2024-05-02", {{"fromDue", "2024-05-01"}, {"toDue", nullptr}}, "- [ ] task"},
      {"- [ ] task 🔁 every week 📅 2024-05-01 ⏱ 30m", {{"fromDue", "2024-05-01"}, {"toScheduled", "2024-05-03"}, {"toDue", "2024-05-01"}},
       "- [ ] task 🔁 every week ⏳ 2024-05-03 📅 2024-05-01 ⏱ 30m"},
      // An advanced recurring task keeps its done date when only the due date moves.
      {"- [ ] task 🔁 every week 📅 2024-05-01 ✅ 2024-04-24",
       {{"fromDue", "2024-05-01"}, {"fromDone", "2024-04-24"}, {"toDue", "2024-05-08"}, {"toDone", "2024-04-24"}},
       "- [ ] task 🔁 every week 📅 2024-05-08 ✅ 2024-04-24"},
      {"- [-] task ❌ 2024-03-01", {{"fromCancelled", "2024-03-01"}, {"toCancelled", "2024-03-02"}},
       "- [-] task ❌ 2024-03-02"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    const std::string text = note(c.line);
    write("t.md", text);
    Reply r = set_dates(c.dates, hash_of(text));
    ASSERT_TRUE(r.ok) << c.line << " -> " << r.value.dump();
    const std::string after = note(c.after);
    EXPECT_EQ(read("t.md"), after);
    // The returned hash is that of the new text, so a caller can edit the same note again without
    // reloading it.
    EXPECT_EQ(r.value, outcome(after));
    EXPECT_EQ(retentions(), ++calls);
  }
}

// The reply looks like that of any other edit, so a caller cannot tell from it that nothing was
// written; only the file time shows it.
TEST_F(DateAndRuleCommands, DatesEqualToTheLineWriteNothingButStillRequestRetention) {
  const std::string text = note("- [x] task ⏳ 2024-05-01 ✅ 2024-05-02");
  write("t.md", text);
  Reply r = set_dates({{"fromScheduled", "2024-05-01"}, {"fromDone", "2024-05-02"}, {"toScheduled", "2024-05-01"},
                       {"toDone", "2024-05-02"}},
                      hash_of(text));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, outcome(text));
  EXPECT_TRUE(untouched("t.md"));
  EXPECT_EQ(retentions(), 1);
}

TEST_F(DateAndRuleCommands, BulkDatesReportPriorDatesStaleAndFailedRows) {
  const std::string a = "- [ ] one 📅 2024-05-01\n- [ ] two ⏳ 2024-05-02\n";
  const std::string b = "- [ ] same 📅 2024-05-05\n";
  write("a.md", a);
  write("b.md", b);
  // The rows run in order. The second still carries the hash of the original a.md although the
  // first has changed the note by then, and it is applied all the same because its own line is as
  // expected. The member named ignored shows that unknown members do no harm.
  const Json changes = Json::array({
      date_row("a.md", 0, hash_of(a), {{"from_due", "2024-05-01"}, {"to_due", "2024-05-09"}}),
      date_row("a.md", 1, hash_of(a), {{"from_scheduled", "2024-05-02"}, {"to_scheduled", "2024-05-04"}, {"ignored", 1}}),
      date_row("gone.md", 0, hash_of(a), {{"to_due", "2024-05-09"}}),
      // Repeats the first row's view of the line, which the first row changed.
      date_row("a.md", 0, hash_of(a), {{"from_due", "2024-05-01"}, {"to_due", "2024-05-10"}}),
      date_row("b.md", 0, hash_of(b), {{"from_due", "2024-05-05"}, {"to_due", "2024-05-05"}}),
  });
  Reply r = call("set_task_dates_bulk", {{"changes", changes}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The note after the first row and after the second. Both are needed because each entry in prior
  // carries the page hash as it stood right after its own row, not the final one.
  const std::string first = "- [ ] one 📅 2024-05-09\n- [ ] two ⏳ 2024-05-02\n";
  const std::string second = "- [ ] one 📅 2024-05-09\n- [ ] two ⏳ 2024-05-04\n";
  EXPECT_EQ(read("a.md"), second);
  EXPECT_TRUE(untouched("b.md"));
  // The row for b.md asks for the date already there, so it counts neither as changed nor as stale
  // or failed, and it has no entry in prior.
  EXPECT_EQ(r.value["changed"], 2);
  EXPECT_EQ(r.value["stale"], Json::parse(R"([{"rel_path":"a.md","seq":0}])"));
  ASSERT_EQ(r.value["failed"].size(), 1u) << r.value.dump();
  EXPECT_EQ(r.value["failed"][0]["rel_path"], "gone.md");
  EXPECT_EQ(r.value["failed"][0]["reason_spec"]["kind"], "NotFound");
  // Holds one entry per changed row, with all four dates from before the change, absent ones as
  // null. Together with the page hash this is enough to build the reverse change.
  EXPECT_EQ(r.value["prior"], (Json::array({
                                  Json{{"rel_path", "a.md"}, {"seq", 0}, {"scheduled", nullptr}, {"due", "2024-05-01"},
                                       {"done", nullptr}, {"cancelled", nullptr}, {"page_hash", hash_of(first)}},
                                  Json{{"rel_path", "a.md"}, {"seq", 1}, {"scheduled", "2024-05-02"}, {"due", nullptr},
                                       {"done", nullptr}, {"cancelled", nullptr}, {"page_hash", hash_of(second)}},
                              })));
  std::vector<std::string> keys;
  for (const auto& item : r.value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "stale", "failed", "prior"}));
  // One request covers the whole batch, however many rows were written.
  EXPECT_EQ(retentions(), 1);
}

TEST_F(DateAndRuleCommands, ABadBulkRowFailsTheCommandBeforeAnyRowRuns) {
  const std::string a = "- [ ] one 📅 2024-05-01\n";
  write("a.md", a);
  // Always placed ahead of the bad row in the list. If rows ran while the list was still being
  // read, this one would already have changed a.md.
  const Json good = date_row("a.md", 0, hash_of(a), {{"from_due", "2024-05-01"}, {"to_due", "2024-05-09"}});
  Json no_path = good;
  no_path.erase("rel_path");
  Json big_seq = good;
  // 2 to the power of 32, one more than an unsigned 32-bit number can hold.
  big_seq["seq"] = 4294967296LL;
  Json bad_date = good;
  bad_date["to_due"] = 5;
  // A second "seq" member, which an object parsed from text can never hold.
  Json twice = good;
  using Members = std::vector<std::pair<const std::string, Json>>;
  // An ordered_json object is a vector of pairs underneath, and its own emplace would ignore a key
  // that is already there. Appending through the base class gets round that check.
  static_cast<Members&>(twice.get_ref<Json::object_t&>()).emplace_back("seq", 1);
  // Confirms that the second member really went in; otherwise the row would be valid and the case
  // would test nothing.
  ASSERT_EQ(twice.size(), good.size() + 1);
  const struct {
    Json row;
    std::string_view detail;
  } cases[] = {
      {twice, "duplicate field `seq`"},
      {no_path, "missing field `rel_path`"},
      {big_seq, "4294967296"},
      {bad_date, "invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    Reply r = call("set_task_dates_bulk", {{"changes", Json::array({good, c.row})}});
    ASSERT_FALSE(r.ok) << c.detail;
    // Malformed arguments come back as a plain string, while refusals by the command itself are
    // objects with a kind and a message.
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    EXPECT_NE(r.value.get<std::string>().find(c.detail), std::string::npos) << r.value.dump();
    EXPECT_TRUE(untouched("a.md"));
  }
  EXPECT_EQ(retentions(), 0);
  // An empty list is valid: it changes nothing, succeeds and still requests retention once.
  Reply empty = call("set_task_dates_bulk", {{"changes", Json::array()}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::parse(R"({"changed":0,"stale":[],"failed":[],"prior":[]})"));
  EXPECT_EQ(retentions(), 1);
}

// A monthly rule without a day takes it from the line, 15 from the scheduled date or 20 from the
// due date. With "when done" no day is added. Capitals are lowered, a rule that cannot be read is
// kept word for word, and a new rule goes in front of the dates while an anchor stays last.
TEST_F(DateAndRuleCommands, RulesAreWrittenInTheirCanonicalForm) {
  const struct {
    std::string_view line;
    Json from_rule;
    std::string_view to_rule;
    std::string_view after;
  } cases[] = {
      {"- [ ] t ⏳ 2024-03-15", nullptr, "every month", "- [ ] t 🔁 every month on the 15th ⏳ 2024-03-15"},
      {"- [ ] t 📅 2024-03-20", nullptr, "every month", "- [ ] t 🔁 every month on the 20th 📅 2024-03-20"},
      {"- [ ] t ⏳ 2024-03-15", nullptr, "every month when done", "- [ ] t 🔁 every month when done ⏳ 2024-03-15"},
      {"- [ ] t", nullptr, "Every Day", "- [ ] t 🔁 every day"},
      {"- [ ] t ⏳ 2024-03-15", nullptr, "every fortnight", "- [ ] t 🔁 every fortnight ⏳ 2024-03-15"},
      {"- [ ] t 🔁 every week ⏳ 2024-03-15 ^a1", "every week", "every 2 days", "- [ ] t 🔁 every 2 days ⏳ 2024-03-15 ^a1"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    const std::string text = note(c.line);
    write("t.md", text);
    Reply r = set_rule("t.md", c.from_rule, c.to_rule, hash_of(text));
    ASSERT_TRUE(r.ok) << c.to_rule << " -> " << r.value.dump();
    EXPECT_EQ(read("t.md"), note(c.after)) << c.to_rule;
    EXPECT_EQ(r.value, outcome(note(c.after)));
    EXPECT_EQ(retentions(), ++calls);
  }
}

TEST_F(DateAndRuleCommands, RuleRefusalsAndTheUnchangedRule) {
  // Refused before the note is read: there is no such note.
  for (const std::string_view rule : {" every day", "every day ", "", "every day ⏳ 2024-03-01"}) {
    Reply r = set_rule("missing.md", nullptr, rule, "0000000000000000");
    ASSERT_FALSE(r.ok) << rule;
    EXPECT_EQ(r.value["kind"], "InvalidPath");
    EXPECT_EQ(r.value["message"], "invalid path: `" + std::string(rule) + "` is not a rule the metadata run can carry");
  }
  const std::string text = note("- [ ] t 🔁 every month on the 15th ⏳ 2024-03-15");
  write("t.md", text);
  // Null fails because the line does carry a rule, and the other value because it carries a
  // different one.
  for (const Json& from : {Json(nullptr), Json("every month on the 16th")}) {
    Reply r = set_rule("t.md", from, "every day", hash_of(text));
    ASSERT_FALSE(r.ok) << from.dump();
    EXPECT_EQ(r.value["kind"], "TaskListStale");
    EXPECT_EQ(r.value["message"], "the task at line 3 of t.md no longer carries the rule this list showed");
  }
  // On this line "every month" becomes "every month on the 15th", the rule already there, so the
  // comparison is made after the canonical form is worked out and nothing is written.
  Reply same = set_rule("t.md", "every month on the 15th", "every month", hash_of(text));
  ASSERT_TRUE(same.ok) << same.value.dump();
  EXPECT_EQ(same.value, outcome(text));
  EXPECT_TRUE(untouched("t.md"));
  // Only the unchanged rule counts; none of the refusals before it added a request.
  EXPECT_EQ(retentions(), 1);

  Reply none = call("clear_task_rule", {{"relPath", "t.md"}, {"seq", 3}, {"fromRule", nullptr},
                                        {"expectedPageHash", hash_of(text)}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["message"], "the task at line 3 of t.md no longer carries the rule this list showed");
}

// The expected rule is compared with the first field alone. Removing just that one would leave
// "every week" behind as the task's new rule.
TEST_F(DateAndRuleCommands, ClearingARuleRemovesEveryRuleField) {
  const std::string text = note("- [ ] t 🔁 every day ⏳ 2024-03-15 🔁 every week");
  write("t.md", text);
  Reply r = call("clear_task_rule", {{"relPath", "t.md"}, {"seq", 3}, {"fromRule", "every day"},
                                     {"expectedPageHash", hash_of(text)}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(read("t.md"), note("- [ ] t ⏳ 2024-03-15"));
  EXPECT_EQ(r.value, outcome(note("- [ ] t ⏳ 2024-03-15")));
  EXPECT_EQ(retentions(), 1);
}

// The new date is the first occurrence after today, so a daily task from 2024-03-01 goes to the
// 11th, not the 2nd. A due date moves by the same ten days, from the 3rd to the 13th, which keeps
// its distance. The state stays as it was, and the count of a bounded rule is not used up. A rule
// that has ended, cannot be read or is missing leaves the line alone, and the skip still succeeds.
TEST_F(DateAndRuleCommands, ASkipMovesTheTaskPastTodayWithoutCompletingIt) {
  const struct {
    std::string_view line;
    std::string_view state;
    std::string_view after;  // empty: unchanged
  } cases[] = {
      {"- [ ] t 🔁 every day ⏳ 2024-03-01", "todo", "- [ ] t 🔁 every day ⏳ 2024-03-11"},
      {"- [/] t 🔁 every day ⏳ 2024-03-01 📅 2024-03-03", "now", "- [/] t 🔁 every day ⏳ 2024-03-11 📅 2024-03-13"},
      {"- [ ] t 🔁 every day for 1 time ⏳ 2024-03-10", "todo", "- [ ] t 🔁 every day for 1 time ⏳ 2024-03-11"},
      {"- [ ] t 🔁 every month ⏳ 2024-02-15", "todo", "- [ ] t 🔁 every month on the 15th ⏳ 2024-03-15"},
      {"- [ ] t 🔁 every day until 2024-03-09 ⏳ 2024-03-01", "todo", ""},
      {"- [ ] t 🔁 every fortnight ⏳ 2024-03-01", "todo", ""},
      {"- [ ] t ⏳ 2024-03-01", "todo", ""},
  };
  int calls = 0;
  for (const auto& c : cases) {
    const std::string text = note(c.line);
    write("t.md", text);
    Reply r = skip(c.state, hash_of(text));
    ASSERT_TRUE(r.ok) << c.line << " -> " << r.value.dump();
    if (c.after.empty()) {
      EXPECT_EQ(r.value, outcome(text)) << c.line;
      EXPECT_TRUE(untouched("t.md")) << c.line;
    } else {
      // Cuts off the six characters of the list marker and checkbox, leaving the content that a
      // skip reports in advanced_from.
      const std::string before = std::string(c.line.substr(6));
      EXPECT_EQ(read("t.md"), note(c.after));
      EXPECT_EQ(r.value, outcome(note(c.after), before));
    }
    EXPECT_EQ(retentions(), ++calls);
  }
  const std::string done = note("- [x] t 🔁 every day ⏳ 2024-03-01");
  write("t.md", done);
  Reply r = skip("todo", hash_of(done));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "TaskListStale");
  EXPECT_EQ(r.value["message"], "the task at line 3 of t.md is not the one this list showed");
}

TEST_F(DateAndRuleCommands, ASkipIsUndoneWithItsOwnReply) {
  const std::string text = note("- [ ] t 🔁 every day ⏳ 2024-03-01 ^keep");
  write("t.md", text);
  Reply skipped = skip("todo", hash_of(text));
  ASSERT_TRUE(skipped.ok) << skipped.value.dump();
  EXPECT_EQ(read("t.md"), note("- [ ] t 🔁 every day ⏳ 2024-03-11 ^keep"));
  // The anchor is not part of the saved content; the undo takes it from the line instead.
  EXPECT_EQ(skipped.value["advanced_from"], "t 🔁 every day ⏳ 2024-03-01");
  auto restore = [&](std::string_view hash) {
    return call("restore_task_skip", {{"relPath", "t.md"}, {"seq", 3}, {"fromState", "todo"},
                                      {"content", skipped.value["advanced_from"]}, {"expectedPageHash", hash}});
  };
  // The hash from before the skip no longer fits the note, so the undo is refused. It needs the
  // hash that came with the skip's reply, as in the next call.
  Reply stale = restore(hash_of(text));
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["message"], "t.md changed since this list was loaded");
  Reply undone = restore(skipped.value["content_hash"].get<std::string>());
  ASSERT_TRUE(undone.ok) << undone.value.dump();
  // The block anchor stays: links to the task keep working.
  EXPECT_EQ(read("t.md"), text);
  EXPECT_EQ(undone.value, outcome(text));
}

TEST_F(DateAndRuleCommands, ThePreviewReadsTodayFromTheClockAndNoNote) {
  // Invoked directly and not through call, because the preview takes no vault.
  Reply r = h.invoke("task_rule_preview",
                     {{"rule", "every 2 weeks on monday, friday"}, {"scheduled", "2024-03-04"}, {"due", nullptr},
                      {"utcOffsetMinutes", 0}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Weekdays count from monday as 0, so friday is 4. The scheduled monday 2024-03-04 fixes which
  // weeks count; its friday, the 8th, is already past, the following week is left out, and the
  // next date is monday the 18th.
  EXPECT_EQ(r.value, Json::parse(R"({"parts":{"count":2,"unit":"weeks","spec":{"kind":"weekdays","days":[0,4]},)"
                                 R"("when_done":false,"bound":null},"next":"2024-03-18","cause":null,"when_done":false})"));
  // At +14:00 it is already 2024-03-11 there: a daily rule comes next on the 12th.
  Reply ahead = h.invoke("task_rule_preview",
                         {{"rule", "every day"}, {"scheduled", "2024-03-01"}, {"utcOffsetMinutes", 840}});
  // The due member is left out here, while the first call sent null; both are accepted.
  ASSERT_TRUE(ahead.ok) << ahead.value.dump();
  EXPECT_EQ(ahead.value["next"], "2024-03-12");
}

}  // namespace
}  // namespace tovel::tasks

namespace tovel::tasks {
namespace {

// The commands that read the day's settings fail with the settings error before anything else.
TEST(TaskDayCommands, AnUnreadableTasksSectionFailsBeforeTheVaultIsLookedAt) {
  // A plain test with its own harness and no vault registered. The id used below is therefore
  // unknown, and a command that looked for the vault first would report a different error.
  Harness h;
  watch::shutdown_watch(h.app());
  const std::filesystem::path config = h.environment().at("TOVEL_CONFIG");
  // The temporary stream closes at the end of the statement, so the reload sees the complete file.
  std::ofstream(config, std::ios::binary | std::ios::trunc) << "version = 1\ntasks = 5\n";
  // The reload itself succeeds although tasks is a number. The wrong type only comes to light when
  // a command asks for that section.
  ASSERT_TRUE(h.app().states().get<AppState>()->reload_from_disk());
  const struct {
    std::string_view name;
    Json args;
  } calls[] = {
      {"vault_agenda", {{"vaultId", "0123456789abcdef"}, {"utcOffsetMinutes", 0}}},
      {"skip_task_occurrence",
       {{"vaultId", "0123456789abcdef"}, {"relPath", "t.md"}, {"seq", 0}, {"fromState", "todo"},
        {"expectedPageHash", "0000000000000000"}, {"utcOffsetMinutes", 0}}},
      {"task_rule_preview", {{"rule", "every day"}, {"scheduled", nullptr}, {"due", nullptr}, {"utcOffsetMinutes", 0}}},
  };
  for (const auto& c : calls) {
    Reply r = h.invoke(c.name, c.args);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value["kind"], "Config") << c.name << " " << r.value.dump();
    // The message must be the same for all three commands, so each of them has to pass the
    // settings error on unchanged.
    EXPECT_EQ(r.value["message"], "config error: invalid type for `tasks`: expected a table, found integer") << c.name;
  }
}

}  // namespace
}  // namespace tovel::tasks
