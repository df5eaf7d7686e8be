/*
 * Runs the activity commands through a real command table, without a window: a command is looked
 * up by name, run on the spot, and its one reply is captured for the test to check. The commands
 * share the process-wide activity registry, which the fixture resets and puts on a fake clock, so
 * times in the snapshots can be stated exactly. Events go to a sink that records them. Tests of
 * the settings commands must first register a configuration store over a temporary file, and then
 * compare both the reply and the bytes of that file.
 */
#include "features/activity/activity_commands.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "features/activity/activity_feed.hpp"
#include "features/activity/support.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps what was emitted, in order, as name and payload, so a test can count announcements as well
// as read them. The lock keeps emits from different threads from growing the vector at the same
// time.
class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events;

 private:
  std::mutex mutex_;
};

// Stands in for an event target that fails on delivery, to show that the failure stops at the
// emitting code.
class ThrowingSink : public EventSink {
 public:
  void emit(std::string_view, const Json&) override { throw std::runtime_error("window gone"); }
};

// What a command answered. When ok is false, value holds the error: a plain string for refused
// arguments or a state that is not managed, an object with kind and message for a configuration
// error.
struct Reply {
  bool ok = false;
  Json value;
};

using testing::slurp;
using testing::spit;

// The registry outlives each test, so it is reset both before and after, and the real clock is put
// back for whatever runs next in the process. Activity numbers and the seen mark therefore start
// afresh in each test.
class ActivityCommandsTest : public ::testing::Test {
 protected:
  ActivityCommandsTest() {
    config_path = dir / "config.toml";
    register_activity_commands(table);
    ActivityRegistry::global().reset_for_tests();
    ActivityRegistry::global().set_clock(clock);
  }
  ~ActivityCommandsTest() override {
    ActivityRegistry::global().reset_for_tests();
    ActivityRegistry::global().set_clock(system_clock());
  }

  // Registers the configuration store over `text` (also written to the file).
  void manage_config(std::string_view text) {
    // The file and the store must start from the same text, since the tests compare later writes
    // with it. A failed ASSERT here leaves only this helper, not the calling test.
    spit(config_path, text);
    auto doc = toml::Document::parse(text);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(app.states().manage(std::make_shared<AppState>(config_path, *doc, std::string(text))));
  }

  // Runs one command the way the table would, with the row's own parameters. The reply handler
  // captures locals by reference, so the command must answer before the runner returns; the rows
  // are checked elsewhere to be in-place ones. An unknown name fails the test and gives back a
  // reply with ok false.
  Reply invoke(std::string_view name, Json args = Json::object()) {
    const CommandTable::Row* row = table.find(name);
    EXPECT_NE(row, nullptr) << name;
    Reply reply;
    bool answered = false;
    Invocation inv;
    inv.name = std::string(name);
    inv.payload = std::move(args);
    inv.app = &app;
    inv.reply = ReplyHandle([&](bool ok, Json value) {
      answered = true;
      reply = {ok, std::move(value)};
    });
    if (row) row->runner(inv, row->params);
    EXPECT_TRUE(answered) << name << " must answer before it returns";
    return reply;
  }

  // The order of these members matters: dir is read from temp, and app takes sink, so each must be
  // declared after what it uses.
  testing::TempDir temp{"tovel-activity-test"};
  fs::path dir = temp.path();
  fs::path config_path;
  FakeClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AppHandle app{"0.65.0", sink};
  CommandTable table;
};

TEST_F(ActivityCommandsTest, RowsDescribeTheCommands) {
  struct Expected {
    const char* name;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::string> states;
  };
  const std::vector<Expected> expected = {
      {"activity_snapshot", {}, {}},
      {"activity_mark_seen", {{"seenThrough", "u32"}}, {}},
      {"get_activity_config", {}, {"AppState"}},
      {"set_activity_config", {{"config", "value"}}, {"AppState"}},
  };
  // Equal sizes, together with finding each distinct name below, prove that no further command was
  // registered.
  ASSERT_EQ(table.rows().size(), expected.size());
  for (const auto& e : expected) {
    const auto* row = table.find(e.name);
    ASSERT_NE(row, nullptr) << e.name;
    EXPECT_EQ(row->run, CommandRun::InPlace) << e.name;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::string> states;
    for (const auto& p : row->params) {
      if (p.kind == CommandParam::Kind::Argument) args.emplace_back(p.key, p.type);
      if (p.kind == CommandParam::Kind::State) states.push_back(p.type);
    }
    EXPECT_EQ(args, e.args) << e.name;
    EXPECT_EQ(states, e.states) << e.name;
  }
}

// The mark goes 0 to 5 and announces once; 3 is lower and 5 is equal, so both succeed silently.
// The largest u32 raises it again, which makes the second event.
TEST_F(ActivityCommandsTest, MarkSeenAnnouncesOnlyWhenTheMarkRises) {
  Reply first = invoke("activity_mark_seen", {{"seenThrough", 5}});
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(first.value.is_null());
  Reply second = invoke("activity_mark_seen", {{"seenThrough", 3}});
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.value.is_null());
  invoke("activity_mark_seen", {{"seenThrough", 5}});

  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "activity://changed");
  EXPECT_TRUE(sink->events[0].second.is_null());
  EXPECT_EQ(ActivityRegistry::global().copy().seen_through, 5u);

  invoke("activity_mark_seen", {{"seenThrough", 4294967295u}});
  EXPECT_EQ(sink->events.size(), 2u);
}

// The numbers sit just outside the range at either end: -1, and 4294967296, one above the largest
// u32. A refusal happens before the registry is touched, so the mark stays 0 and nothing is
// announced.
TEST_F(ActivityCommandsTest, MarkSeenRefusesWhatIsNotAU32) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "command activity_mark_seen missing required key seenThrough"},
      {{{"seenThrough", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"seenThrough", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"seenThrough", "5"}}, "invalid type: string \"5\", expected u32"},
  };
  for (const auto& [args, detail] : cases) {
    Reply r = invoke("activity_mark_seen", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `seenThrough` for command `activity_mark_seen`: " + detail);
  }
  EXPECT_TRUE(sink->events.empty());
  EXPECT_EQ(ActivityRegistry::global().copy().seen_through, 0u);
}

TEST_F(ActivityCommandsTest, SnapshotOfAnEmptyRegistry) {
  Reply r = invoke("activity_snapshot", {{"ignored", true}});
  ASSERT_TRUE(r.ok);
  // Comparing the dumped text, not the parsed value, also pins the order of the keys.
  EXPECT_EQ(r.value.dump(),
            R"({"head":null,"live":[],"log":[],"unseenErrors":0,"stripVisible":false,"badgeSpec":null,)"
            R"("nextChangeInMs":null})");
}

TEST_F(ActivityCommandsTest, SnapshotReadsTheProcessRegistryAtItsClock) {
  auto notify = activity_notifier(app);
  auto first = activity_begin(ActivitySource::SyncRound, activity_label::Syncing{"Work"}, ActivityKind::Determinate,
                              notify);
  auto second = activity_begin(ActivitySource::AssetTransfer, activity_label::SyncingAssets{},
                               ActivityKind::Determinate, notify);
  // Both activities began at 0 ms. At 300 ms there is no head yet and the next change is due in
  // 700 ms, that is, at 1000 ms.
  clock.advance(300ms);
  Reply r = invoke("activity_snapshot");
  EXPECT_TRUE(r.value["head"].is_null());
  EXPECT_EQ(r.value["nextChangeInMs"], 700);

  // The clock now reads 1500 ms and both finish at that same reading. The head is the second one
  // begun, although the first was finished after it, and it has 4000 ms until the next change.
  clock.advance(1200ms);
  second.finish(ActivityOutcome::Ok);
  first.finish(ActivityOutcome::Ok);
  r = invoke("activity_snapshot");
  EXPECT_EQ(r.value["head"]["seq"], 2);
  EXPECT_EQ(r.value["nextChangeInMs"], 4000);
  EXPECT_EQ(sink->events.size(), 4u);  // two begins, two finishes
  for (const auto& [name, payload] : sink->events) {
    EXPECT_EQ(name, "activity://changed");
    EXPECT_TRUE(payload.is_null());
  }

  // An acknowledged unexpected end no longer counts as unseen.
  { auto dropped = activity_begin(ActivitySource::Import, activity_label::ImportingVault{}, ActivityKind::Determinate, notify); }
  // The handle above went out of scope without finish(), which counts as one unseen error. It was
  // the third activity begun since the reset, so its number is 3 and marking through 3 covers it.
  EXPECT_EQ(invoke("activity_snapshot").value["unseenErrors"], 1);
  invoke("activity_mark_seen", {{"seenThrough", 3}});
  EXPECT_EQ(invoke("activity_snapshot").value["unseenErrors"], 0);
}

// The mark still rises, hence the true result, even though the announcement throws; the exception
// ends up as a single debug line.
TEST_F(ActivityCommandsTest, AFailingEventSinkIsOnlyLogged) {
  testing::LogCapture log;
  AppHandle broken{"0.65.0", std::make_shared<ThrowingSink>()};
  EXPECT_TRUE(advance_activity_seen(broken, 9));
  const auto lines = log.matching("failed to emit activity://changed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("window gone"), std::string::npos) << lines[0];
}

// No configuration was registered in this test, so the command is refused while its state
// parameter is being resolved.
TEST_F(ActivityCommandsTest, ConfigNeedsTheConfigurationStore) {
  Reply r = invoke("get_activity_config");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "state not managed for field `state` on command `get_activity_config`. You must call `.manage()` before "
            "using this command");
}

// A write must leave the user's comments and spacing as they were: the new table is appended after
// a blank line, and the second write changes its value in place. The unknown key "other" is
// dropped, and a config without strip is stored as the default, true.
TEST_F(ActivityCommandsTest, StripDefaultsToTrueAndRoundTrips) {
  const std::string original = "version = 1\n# my settings\n[appearance]\ntheme = \"dark\"  # keep\n";
  manage_config(original);
  Reply r = invoke("get_activity_config");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"strip":true})");

  r = invoke("set_activity_config", {{"config", {{"strip", false}, {"other", 1}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(slurp(config_path), original + "\n[activity]\nstrip = false\n");
  EXPECT_EQ(invoke("get_activity_config").value.dump(), R"({"strip":false})");

  r = invoke("set_activity_config", {{"config", Json::object()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(slurp(config_path), original + "\n[activity]\nstrip = true\n");
  EXPECT_EQ(invoke("get_activity_config").value.dump(), R"({"strip":true})");
}

// The existing number is left alone rather than replaced by a table, so the file keeps its bytes.
TEST_F(ActivityCommandsTest, SetRefusesAnActivityKeyThatIsNotATable) {
  const std::string original = "version = 1\nactivity = 3\n";
  manage_config(original);
  Reply r = invoke("set_activity_config", {{"config", {{"strip", true}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Config");
  EXPECT_EQ(r.value["message"], "config error: `activity` is not a table");
  EXPECT_EQ(slurp(config_path), original);
}

TEST_F(ActivityCommandsTest, GetRefusesAStripThatIsNotABoolean) {
  manage_config("version = 1\n[activity]\nstrip = \"yes\"\n");
  Reply r = invoke("get_activity_config");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Config");
  EXPECT_EQ(r.value["message"], "config error: invalid type for `activity.strip`: expected a boolean, found string");
}

// Like every settings section: an inline table reads, but setters refuse to rewrite it.
TEST_F(ActivityCommandsTest, AnInlineActivityTableIsReadButNotRewritten) {
  const std::string original = "activity = { strip = false }\n";
  manage_config(original);
  EXPECT_EQ(invoke("get_activity_config").value.dump(), R"({"strip":false})");
  Reply r = invoke("set_activity_config", {{"config", {{"strip", true}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "config error: `activity` is not a table");
  EXPECT_EQ(slurp(config_path), original);
}

// The config may also come as an array holding its fields by position: one element is accepted,
// two are refused by length.
TEST_F(ActivityCommandsTest, SetDecodesItsArgument) {
  manage_config("version = 1\n");
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json::object(), "command set_activity_config missing required key config"},
      {{{"config", {{"strip", 1}}}}, "invalid type: integer `1`, expected a boolean"},
      {{{"config", "yes"}}, "invalid type: string \"yes\", expected struct ActivityConfig"},
      {{{"config", Json::array({true, false})}}, "invalid length 2, expected struct ActivityConfig with 1 element"},
  };
  for (const auto& [args, detail] : refused) {
    Reply r = invoke("set_activity_config", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `config` for command `set_activity_config`: " + detail);
  }
  EXPECT_EQ(slurp(config_path), "version = 1\n");

  ASSERT_TRUE(invoke("set_activity_config", {{"config", Json::array({false})}}).ok);
  EXPECT_EQ(invoke("get_activity_config").value.dump(), R"({"strip":false})");
}

// The writer fails as if the disk were full. Reading back true shows that the document in memory
// did not take the new value ahead of the write; otherwise the file and the store would disagree.
TEST_F(ActivityCommandsTest, AFailedWriteKeepsTheHeldDocument) {
  manage_config("version = 1\n");
  app.states().get<AppState>()->set_writer_for_tests(
      [](const fs::path&, std::string_view) -> Result<void> { return std::unexpected(AppError::io_errno(ENOSPC)); });
  Reply r = invoke("set_activity_config", {{"config", {{"strip", false}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(slurp(config_path), "version = 1\n");
  EXPECT_EQ(invoke("get_activity_config").value.dump(), R"({"strip":true})");
}

}  // namespace
}  // namespace tovel
