// The session file and its two commands, run through the headless application against a real
// "session.json" in the harness's state folder.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/setup_step.hpp"
#include "features/session/commands.hpp"
#include "features/session/session_json.hpp"
#include "features/settings/modules.hpp"
#include "harness/harness.hpp"
#include "kernel/fs/paths.hpp"
#include "features/session/support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::session {
namespace {

namespace fs = std::filesystem;
using testing::group;
using testing::group_of;
using testing::slurp;
using testing::spit;
using testing::split;
using testing::tab;
using json::Value;

// Compared with the text of dump(), so key order and spacing are part of the check. "version"
// stands before "active_vault_id", which means the reply has to keep the written order and not
// sort its keys.
constexpr std::string_view kEmptyReply = R"({"version":3,"active_vault_id":null,"vaults":{}})";
constexpr std::string_view kTarget = "tovel::features::session";

// A vault context as the front end sends it.
Value context(Value layout, Value focus = Value::array(), Value recent = Value::array(),
              Value expanded = Value::array()) {
  // The strip flags are the ones a normalised context carries, so the same builder serves for
  // values that are sent and for values that are expected back. A test that needs another flag
  // changes the result or writes the object by hand.
  return Value{{"layout", std::move(layout)}, {"focused_group", std::move(focus)}, {"recent", std::move(recent)},
               {"expanded", std::move(expanded)}, {"now_strip_open", false}, {"now_strip_collapsed", true}};
}

// The version is fixed at 3 here. Cases about other versions write their JSON out themselves.
Value session_of(Value vaults, Value active = nullptr) {
  return Value{{"version", 3}, {"active_vault_id", std::move(active)}, {"vaults", std::move(vaults)}};
}

// Numbering starts at 1, so strings("r", 3) gives r1, r2, r3. A shorter list is then a prefix of a
// longer one, which is what the cap cases rely on: of 25 entries sent, the expected rest is
// strings("r", 20).
Value strings(const std::string& prefix, int n) {
  Value out = Value::array();
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

fs::path golden(std::string_view name) { return fs::path(TOVEL_SESSION_GOLDEN_DIR) / name; }

// GoogleTest builds a new fixture, and with it a new Harness, for each test. Cases looped over
// inside one test share the application and the session file, so a loop that needs a known
// starting state has to write or remove the file itself.
class SessionTest : public ::testing::Test {
 protected:
  // Taken from the environment handed to the application and not from the store, so tests look at
  // the disk independently of the code under test.
  fs::path file() const { return fs::path(h.environment().at("TOVEL_STATE")) / "session.json"; }
  WorkspaceSessionStore& store() { return *h.app().states().get<WorkspaceSessionStore>(); }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failed
  // call the error value is still returned and the caller's own comparison fails as well.
  Value get() {
    auto r = h.invoke("get_workspace_session");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Hands back the raw reply for tests that expect a refusal. Where the write has to be accepted,
  // set_ok also checks that the command answers null.
  testing::Reply set(Value session) { return h.invoke("set_workspace_session", Value{{"session", std::move(session)}}); }
  void set_ok(Value session) {
    auto r = set(std::move(session));
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null()) << r.value.dump();
  }

  testing::Harness h;
};

TEST_F(SessionTest, NoFileGivesTheEmptySessionSilently) {
  testing::LogCapture logs;
  EXPECT_EQ(get().dump(), kEmptyReply);
  EXPECT_EQ(logs.count(kTarget), 0u) << logs.text();
  EXPECT_EQ(store().path(), file());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file()));
}

// TOVEL_STATE names the folder that holds session.json directly, while XDG_STATE_HOME is a shared
// base and gets a "tovel" folder in between: "/s" gives /s/session.json, "/x" gives
// /x/tovel/session.json.
TEST(SessionPath, StateOverrideIsTakenAsGiven) {
  EXPECT_EQ(workspace_session_path(Env::fixed({{"TOVEL_STATE", "/s"}}, "/home/u")), fs::path("/s/session.json"));
  EXPECT_EQ(workspace_session_path(Env::fixed({{"XDG_STATE_HOME", "/x"}}, "/home/u")),
            fs::path("/x/tovel/session.json"));
}

TEST_F(SessionTest, SetWritesTheIndentedFileWithVersionThree) {
  // Version 9 is accepted as an argument but not stored: the file gets 3. The two fields left out
  // are written with their empty values, and the text ends without a newline.
  set_ok(Value{{"version", 9}});
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 3,\n  \"active_vault_id\": null,\n  \"vaults\": {}\n}");
}

TEST_F(SessionTest, WrittenFilesMatchTheGoldenFiles) {
  struct Case {
    const char* golden;
    Value session;
  };
  // The second case sends vault "b" before "a" and leaves out most of b's fields, so ordering and
  // defaults are covered too. Its layout brings in quotes and a tab character in a path, null note
  // paths, and fractional ratios and scroll positions.
  const Case cases[] = {
      {"one_vault.json",
       session_of(Value{{"v1", context(group({tab("t1", "editor", "notes/a.md", 0)}, "t1"), Value::array(),
                                       Value::array({"notes/a.md"}))}},
                  "v1")},
      {"two_vaults_split.json",
       session_of(Value{{"b", Value{{"recent", Value::array()}, {"expanded", Value::array()}}},
                        {"a", Value{{"layout", split("col", {0.25, 1.75},
                                                     {group({tab("x", "journal", nullptr, 12.5)}, "x"),
                                                      group({tab("y", "editor", "dir/\"quoted\"\tname.md", 3),
                                                             tab("z", "tasks", nullptr, 0.1)},
                                                            "z")})},
                                    {"focused_group", Value::array({1})},
                                    {"recent", Value::array()},
                                    {"expanded", Value::array({"dir"})},
                                    {"now_strip_open", true},
                                    {"now_strip_collapsed", false}}}})},
  };
  for (const auto& c : cases) {
    set_ok(c.session);
    const std::string expected = slurp(golden(c.golden));
    // The last check of the loop dereferences the parsed golden text, so an empty one has to stop
    // the test here.
    ASSERT_FALSE(expected.empty()) << c.golden;
    EXPECT_EQ(slurp(file()), expected) << c.golden;
    // The reply carries the same value on one line.
    EXPECT_EQ(get(), *json::parse(expected)) << c.golden;
  }
}

// Each case is used twice: a read has to give the empty session with one warning, then a write
// either replaces the bytes or leaves them. The two decisions are separate, since a file can be
// malformed for the read and still count as newer for the write.
TEST_F(SessionTest, FilesThatCannotBeUsedReadAsEmptyAndOnlyNewerOnesAreKept) {
  struct Case {
    const char* name;
    std::string_view bytes;
    const char* warning;
    bool overwritten;
  };
  // A file is kept when its version alone can be read as a newer one. Version 4 with a broken
  // vault is malformed as a session, yet the probe still finds the 4 and the bytes stay. Text cut
  // short, a repeated version or text after the root defeats the probe, so those files are
  // replaced even though a 4 is visible in them. 300 counts as malformed, not as newer.
  const Case cases[] = {
      {"version 2", R"({"version":2,"active_vault_id":"v","vaults":{}})",
       "unsupported workspace session version; using empty session", true},
      {"version 4", R"({"version":4})", "unsupported workspace session version; using empty session", false},
      {"version 4 with a vault lacking recent", R"({"version":4,"vaults":{"v":{"expanded":[]}}})",
       "workspace session is malformed; using empty session", false},
      {"version 4 as a positional record", "[4]", "unsupported workspace session version; using empty session",
       false},
      // The probe's record has one field: a second element cannot be probed.
      {"version 4 with a second element", "[4, null]", "unsupported workspace session version; using empty session",
       true},
      {"cut short showing version 4", R"({"version": 4, "vaults": {)",
       "workspace session is malformed; using empty session", true},
      {"version 300", R"({"version":300})", "workspace session is malformed; using empty session", true},
      {"version as text", R"({"version":"3"})", "workspace session is malformed; using empty session", true},
      {"version given twice", R"({"version":4,"version":4})", "workspace session is malformed; using empty session",
       true},
      {"no version", R"({"vaults":{}})", "workspace session is malformed; using empty session", true},
      {"text after the root", R"({"version":4} x)", "workspace session is malformed; using empty session", true},
      {"a vault without expanded", R"({"version":3,"vaults":{"v":{"recent":[]}}})",
       "workspace session is malformed; using empty session", true},
  };
  for (const auto& c : cases) {
    // The previous case left its own or a rewritten file behind, so the starting bytes are put
    // back each time.
    spit(file(), c.bytes);
    {
      // The inner block ends this capture before the write, so the read's warning cannot be
      // counted among the write's messages.
      testing::LogCapture logs;
      EXPECT_EQ(get().dump(), kEmptyReply) << c.name;
      EXPECT_EQ(logs.count(c.warning), 1u) << c.name << ": " << logs.text();
    }
    testing::LogCapture logs;
    // The command succeeds with null even when the write is skipped; the front end gets no error,
    // and the log line is the sign that the file was kept.
    set_ok(session_of(Value{{"v", context(group_of({"a"}))}}));
    if (c.overwritten) {
      // One vault in the reply shows that the new session reached the disk, because the same read
      // gave no vaults before the write.
      EXPECT_EQ(get()["vaults"].size(), 1u) << c.name;
      EXPECT_EQ(logs.count("newer"), 0u) << c.name;
    } else {
      EXPECT_EQ(slurp(file()), c.bytes) << c.name;
      EXPECT_EQ(logs.count("workspace session on disk is newer; skipping write"), 1u) << c.name << logs.text();
    }
  }
}

TEST_F(SessionTest, WarningsCarryTheirFields) {
  struct Case {
    std::string_view bytes;
    bool probe_newer;
    std::vector<std::string> needles;
  };
  // The first three warnings come from a read. The last comes from a write, whose probe reports
  // the version found on disk next to the one expected.
  const Case cases[] = {
      {R"({"version":2})", false, {"unsupported workspace session version", "version=2", "expected=3"}},
      {R"({"version":3,"version":3})", false, {"is malformed", "duplicate field", "path=path#"}},
      {R"({"version":3,"vaults":{"v":{"expanded":[]}}})", false, {"is malformed", "missing field", "recent"}},
      {R"({"version":7})", true, {"on disk is newer", "disk_version=7", "expected=3"}},
  };
  for (const auto& c : cases) {
    spit(file(), c.bytes);
    testing::LogCapture logs;
    if (c.probe_newer) {
      set_ok(session_of(Value::object()));
    } else {
      get();
    }
    const auto lines = logs.matching(kTarget);
    ASSERT_EQ(lines.size(), 1u) << logs.text();
    for (const auto& needle : c.needles) EXPECT_NE(lines[0].find(needle), std::string::npos) << needle << " in " << lines[0];
    // The log names the file by a "path#" token, and the real path must not appear in the line.
    EXPECT_EQ(lines[0].find(file().string()), std::string::npos) << lines[0];
  }
}

// Pairs what is sent with the normalised form, which must show up both in the reply and in the
// file.
TEST_F(SessionTest, EveryReadAndWriteNormalises) {
  const Value two_groups = split("row", {1.0, 1.0}, {group_of({"a"}), group_of({"b"})});
  Value first20 = strings("r", 20);
  Value first500 = strings("e", 500);
  struct Case {
    const char* name;
    Value sent;      // the vaults of the argument
    Value expected;  // the vaults of the reply
  };
  // A focus path is a chain of child indexes from the root of the layout. A single group is the
  // root itself, so its path is [] and [0] is repaired to that. In a split of two groups, [1, 0]
  // would have to go below the second group, so it falls back to the first group, [0]. [1.5] is
  // read as empty, which names no group in a split, and also ends up as [0].
  const Case cases[] = {
      {"recent cleaned", Value{{"v", context(group_of({"a"}), Value::array(), Value::array({"a", "", "a", "b"}))}},
       Value{{"v", context(group_of({"a"}), Value::array(), Value::array({"a", "b"}))}}},
      {"recent capped at 20", Value{{"v", context(group_of({"a"}), Value::array(), strings("r", 25))}},
       Value{{"v", context(group_of({"a"}), Value::array(), first20)}}},
      {"expanded capped at 500",
       Value{{"v", context(group_of({"a"}), Value::array(), Value::array(), strings("e", 600))}},
       Value{{"v", context(group_of({"a"}), Value::array(), Value::array(), first500)}}},
      {"a vault under the empty id disappears",
       Value{{"", context(group_of({"a"}))}, {"v", context(group_of({"a"}))}},
       Value{{"v", context(group_of({"a"}))}}},
      {"the strip comes back collapsed",
       Value{{"v", Value{{"recent", Value::array()}, {"expanded", Value::array()}, {"now_strip_collapsed", false}}}},
       Value{{"v", context(group({}, nullptr))}}},
      {"[0] on a single group", Value{{"v", context(group_of({"a"}), Value::array({0}))}},
       Value{{"v", context(group_of({"a"}))}}},
      {"[1, 0] on a split of two groups", Value{{"v", context(two_groups, Value::array({1, 0}))}},
       Value{{"v", context(two_groups, Value::array({0}))}}},
      {"[1.0] reads as [1]", Value{{"v", context(two_groups, Value::array({1.0}))}},
       Value{{"v", context(two_groups, Value::array({1}))}}},
      {"[1.5] reads as empty and is repaired", Value{{"v", context(two_groups, Value::array({1.5}))}},
       Value{{"v", context(two_groups, Value::array({0}))}}},
      {"[-1] reads as []", Value{{"v", context(group_of({"a"}), Value::array({-1}))}},
       Value{{"v", context(group_of({"a"}))}}},
      {"a layout that is no layout", Value{{"v", context(Value("junk"), Value::array({2}))}},
       Value{{"v", context(group({}, nullptr))}}},
      {"ids in byte order", Value{{"b", context(group_of({"a"}))}, {"B", context(group_of({"a"}))}, {"a", context(group_of({"a"}))}},
       Value{{"B", context(group_of({"a"}))}, {"a", context(group_of({"a"}))}, {"b", context(group_of({"a"}))}}},
  };
  for (const auto& c : cases) {
    // No case has a vault called "nowhere", so this also shows that an active id without a
    // matching vault is kept as it was sent.
    set_ok(session_of(c.sent, "nowhere"));
    // The file already holds the normalised form by now, so the reply alone could not show that
    // the write had done the work. The comparison with the file below settles that.
    const Value reply = get();
    EXPECT_EQ(reply["active_vault_id"], "nowhere") << c.name;
    EXPECT_EQ(reply["vaults"], c.expected) << c.name;
    // The file holds the normalised session too.
    EXPECT_EQ((*json::parse(slurp(file())))["vaults"], c.expected) << c.name;
  }
}

TEST_F(SessionTest, LayoutsAreReducedAndModuleTabsDisabledOnRead) {
  // Written by hand: 13 groups and a journal tab, while the journal is switched off.
  Value thirteen = Value::array();
  for (int g = 1; g <= 13; ++g) thirteen.push_back(group_of({"g" + std::to_string(g)}));
  // Takes the place of g1, so the split still has 13 children. The note and the scroll position
  // are set so that their loss shows in the result.
  thirteen[0] = group({tab("j", "journal", "2026-02-03.md", 5.0)}, "j");
  Value layout = Value{{"kind", "split"}, {"axis", "row"}, {"ratios", Value(std::vector<double>(13, 1.0))},
                       {"children", thirteen}};
  const Value file_value = Value{{"version", 3}, {"vaults", Value{{"v", context(layout, Value::array({4}))}}}};
  // Written straight to disk, because the set command would normalise the layout first and leave
  // nothing for the read to do.
  spit(file(), file_value.dump());
  ASSERT_TRUE(h.invoke("set_modules_config", Value{{"config", Value{{"journal", false}}}}).ok);

  // The 13 groups come back as one group with their tabs in order. The journal tab keeps its id
  // and place but turns into a plain editor tab without note and with scroll 0. With a single
  // group left, the focus [4] becomes [].
  std::vector<Value> merged{tab("j")};
  for (int g = 2; g <= 13; ++g) merged.push_back(tab("g" + std::to_string(g)));
  EXPECT_EQ(get()["vaults"]["v"], context(group(merged, "j")));
}

TEST_F(SessionTest, ArgumentsAreReadStrictlyBeforeTheStoreIsTouched) {
  struct Case {
    const char* name;
    Value session;
    const char* error;  // empty: accepted
  };
  // Strictness differs by field. A junk layout, focus or collapsed flag is tolerated and repaired,
  // while version, vaults, recent, expanded and now_strip_open must have the right type. Arrays
  // stand for records in field order: a session takes three values, so a fourth is refused, and a
  // context has to reach at least as far as expanded.
  const Case cases[] = {
      {"minimal", Value{{"version", 3}}, ""},
      {"positional records",
       Value::array({3, "v", Value{{"v", Value::array({group_of({"a"}), Value::array(), Value::array({"x"}), Value::array()})}}}),
       ""},
      {"unknown keys and a junk collapsed flag",
       Value{{"version", 3}, {"extra", Value{{"x", 1}}},
             {"vaults", Value{{"v", Value{{"recent", Value::array()}, {"expanded", Value::array()},
                                         {"now_strip_collapsed", "junk"}, {"layout", 7}, {"focused_group", "x"}}}}}},
       ""},
      {"no version", Value::object(), "missing field `version`"},
      {"version 256", Value{{"version", 256}}, "invalid value"},
      {"version -1", Value{{"version", -1}}, "invalid value"},
      {"version 3.0", Value{{"version", 3.0}}, "invalid type"},
      {"vaults null", Value{{"version", 3}, {"vaults", nullptr}}, "invalid type"},
      {"active vault a number", Value{{"version", 3}, {"active_vault_id", 1}}, "invalid type"},
      {"strip flag null",
       Value{{"version", 3},
             {"vaults", Value{{"v", Value{{"recent", Value::array()}, {"expanded", Value::array()}, {"now_strip_open", nullptr}}}}}},
       "invalid type"},
      {"expanded holding a number",
       Value{{"version", 3}, {"vaults", Value{{"v", Value{{"recent", Value::array()}, {"expanded", Value::array({1})}}}}}},
       "invalid type"},
      {"no recent", Value{{"version", 3}, {"vaults", Value{{"v", Value{{"expanded", Value::array()}}}}}},
       "missing field `recent`"},
      {"four fields in a positional session", Value::array({3, nullptr, Value::object(), 1}), "invalid length"},
      {"positional context without expanded",
       Value{{"version", 3}, {"vaults", Value{{"v", Value::array({nullptr, Value::array(), Value::array()})}}}},
       "invalid length"},
      {"a number", Value(3), "invalid type"},
  };
  for (const auto& c : cases) {
    // With the file gone before each case, its presence afterwards shows whether this call wrote
    // anything.
    fs::remove(file());
    auto r = set(c.session);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.ok) << c.name << ": " << r.value.dump();
      EXPECT_TRUE(fs::exists(file())) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok) << c.name;
    ASSERT_TRUE(r.value.is_string()) << c.name << ": " << r.value.dump();
    const std::string text = r.value.get<std::string>();
    // The error has to begin by naming the argument and the command; the reason may come anywhere
    // after that.
    EXPECT_EQ(text.rfind("invalid args `session` for command `set_workspace_session`", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(fs::exists(file())) << c.name;
  }
  EXPECT_FALSE(h.invoke("set_workspace_session").ok);
}

TEST_F(SessionTest, PositionalRecordsReadAsTheirObjects) {
  // The fifth value of a positional context is now_strip_open. The focus [0] is sent on a single
  // group, so the expected context has an empty focus.
  set_ok(Value::array({3, "v", Value{{"v", Value::array({group_of({"a"}), Value::array({0}), Value::array({"x"}),
                                                         Value::array({"y"}), true})}}}));
  Value expected = context(group_of({"a"}), Value::array(), Value::array({"x"}), Value::array({"y"}));
  expected["now_strip_open"] = true;
  EXPECT_EQ(get(), session_of(Value{{"v", expected}}, "v"));
}

TEST_F(SessionTest, ConcurrentReadersOnlySeeWholeSessions) {
  // Each writer stores sessions whose recent list names the writer in every entry; a reader must
  // never see a mix of two writers or a half-written file.
  constexpr int kWriters = 4, kRounds = 8;
  std::vector<std::thread> threads;
  // Counts each kind of failure: a refused write, a list of the wrong length, and an entry from
  // another session. It is atomic because all the threads add to it.
  std::atomic<int> mixed{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        Value recent = Value::array();
        for (int i = 0; i < 10; ++i) recent.push_back("w" + std::to_string(w) + "-" + std::to_string(round) + "-" + std::to_string(i));
        if (!set(session_of(Value{{"v", context(group_of({"a"}), Value::array(), recent)}})).ok) ++mixed;
        // Each thread writes before it reads, so a session with vault "v" is on disk by now. The
        // reply may well belong to another writer; it just has to be whole.
        const Value reply = h.invoke("get_workspace_session").value;
        const Value& got = reply["vaults"]["v"]["recent"];
        if (got.size() != 10) {
          ++mixed;
          continue;
        }
        // Cuts off the entry number, so "w2-5-7" gives "w2-5". The round stays in the prefix,
        // which means that two sessions of the same writer mixed together are noticed too.
        const std::string owner = got[0].get<std::string>().substr(0, got[0].get<std::string>().rfind('-'));
        for (const auto& entry : got) {
          if (entry.get<std::string>().rfind(owner + "-", 0) != 0) ++mixed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(read_session_bytes(slurp(file())).has_value());
}

TEST_F(SessionTest, ABrokenLockStaysBroken) {
  set_ok(session_of(Value{{"v", context(group_of({"a"}))}}, "v"));
  const std::string before = slurp(file());
  // The guard is a temporary and is destroyed at the end of this statement, so the calls below
  // meet a poisoned lock and not a held one.
  store().lock().lock()->poison();
  // The second round shows that neither a read nor a refused write clears the poisoned state.
  for (int round = 0; round < 2; ++round) {
    testing::LogCapture logs;
    EXPECT_EQ(get().dump(), kEmptyReply);
    EXPECT_EQ(logs.count("workspace session lock poisoned; using empty session"), 1u) << logs.text();
    // Reads and writes differ on purpose here: a read falls back to the empty session, while a
    // write has to report failure, because otherwise the caller would believe its session was
    // stored.
    auto r = set(session_of(Value::object()));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "Io") << r.value.dump();
    EXPECT_EQ(r.value["message"], "io error: workspace session lock poisoned") << r.value.dump();
  }
  EXPECT_EQ(slurp(file()), before);
  // The readers elsewhere get the empty session, never an error.
  EXPECT_EQ(read_workspace_session(store(), ModulesConfig{}), WorkspaceSession{});
}

TEST_F(SessionTest, AFailureInsideTheLockBreaksIt) {
  struct Boom {};
  try {
    // The guard has to be alive when the exception leaves the block. Its destructor then runs
    // during unwinding, and that marks the lock as broken before the handler is entered.
    auto guard = store().lock().lock();
    ASSERT_TRUE(guard);
    throw Boom{};
  } catch (const Boom&) {
  }
  EXPECT_FALSE(set(session_of(Value::object())).ok);
}

TEST_F(SessionTest, AFolderInTheFilesPlaceIsAReadFailure) {
  // Creates a folder that is itself named session.json, so the path exists but cannot be read as a
  // file.
  fs::create_directories(file());
  testing::LogCapture logs;
  EXPECT_EQ(get().dump(), kEmptyReply);
  const auto lines = logs.matching("workspace session read failed");
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_NE(lines[0].find("path=path#"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(file().string()), std::string::npos) << lines[0];
  // The write is attempted and reports the atomic writer's own failure.
  EXPECT_FALSE(set(session_of(Value::object())).ok);
  // The failed write must not have removed or replaced the folder.
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SessionTest, TheSetupStepKeepsAStoreAlreadyRegistered) {
  testing::TempDir elsewhere;
  AppHandle app("test", std::make_shared<testing::RecordingSink>());
  // Its path differs from the one the environment would give, and the pointer is compared at the
  // end, so a store put in its place by the setup would be noticed.
  auto mine = std::make_shared<WorkspaceSessionStore>(elsewhere.path() / "mine.json");
  app.states().manage(mine);
  app::register_managed_state(app, h.env());
  // A copy, because one variable has to change while the fixture's own environment stays as it is.
  std::map<std::string, std::string, std::less<>> vars(h.environment().begin(), h.environment().end());
  // Another data folder, so that the instance lock of the fixture's application does not refuse this one.
  fs::create_directories(elsewhere.path() / "data");
  vars["TOVEL_DATA"] = (elsewhere.path() / "data").string();
  // The options hold a pointer to this object, so it has to be a named local that outlives the
  // setup call.
  const Env env = Env::fixed(vars, vars.at("HOME"));
  testing::LogCapture logs;
  auto setup = app::setup_app(app, nullptr, app::SetupOptions{&env, {}});
  ASSERT_TRUE(setup && !setup->refused);
  EXPECT_EQ(app.states().get<WorkspaceSessionStore>(), mine);
  // Kept on purpose, not refused as a second registration.
  EXPECT_EQ(logs.count("registered twice"), 0u) << logs.text();
  // Lets work started by the setup finish before the application and the temporary folder are
  // destroyed at the end of the test.
  app.runtime().wait_idle();
}

}  // namespace
}  // namespace tovel::session
