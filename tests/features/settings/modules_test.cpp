// The optional modules: their commands, the command gate and the core's never-failing read.
#include "features/settings/modules.hpp"
#include "features/settings/support.hpp"

namespace tovel::testing {
namespace {

// Checks the three module switches through their commands, through the gate functions and through
// the read that never fails. A missing switch counts as on in all of them. The commands fail on a
// malformed switch, while `modules_config_or_default` keeps the readable ones, takes the rest as
// on and logs a warning. The switches in turn decide which command ids are withdrawn; the list
// below holds those that go with the tasks module, in the order the replies use.
const std::vector<std::string> kTaskIds = {"app.tasks",        "tasks.next",           "tasks.previous",
                                           "tasks.extendNext", "tasks.extendPrevious", "tasks.cycleState",
                                           "tasks.toggleSelected", "tasks.clearSelection"};

using ModulesSettings = SettingsTest;

TEST_F(ModulesSettings, WithoutTheSectionEverythingIsOnAndNothingIsTakenAway) {
  write_config(kHandEdited);
  EXPECT_EQ(ok("get_modules_config").dump(), R"({"journal":true,"tasks":true,"voice":true})");
  EXPECT_EQ(ok("get_disabled_commands"), Json::array());
}

// The setter replaces the whole set of switches and does not merge. Only voice is given, so the
// stored `journal = false` becomes true. The unknown argument `colour` is ignored, while the
// unknown key `extra` in the file is kept.
TEST_F(ModulesSettings, SetWritesAllThreeKeysAMissingOneAsTrue) {
  const std::string base = std::string(kHandEdited) + "[modules] # optional parts\njournal = false # no diary\nextra = 1\n";
  write_config(base);
  EXPECT_EQ(ok("set_modules_config", {{"config", {{"voice", false}, {"colour", "blue"}}}}), nullptr);
  // `journal` is edited where it stands and keeps its comment; `tasks` and `voice` did not exist
  // and are added after `extra`.
  EXPECT_EQ(config_text(), std::string(kHandEdited) +
                               "[modules] # optional parts\njournal = true # no diary\nextra = 1\ntasks = true\nvoice = "
                               "false\n");
  EXPECT_EQ(ok("get_modules_config").dump(), R"({"journal":true,"tasks":true,"voice":false})");

  // The positional form.
  ok("set_modules_config", {{"config", {false, true}}});
  // Two entries fill journal and tasks. Voice is missing and so goes back to true, although false
  // was stored.
  EXPECT_EQ(ok("get_modules_config").dump(), R"({"journal":false,"tasks":true,"voice":true})");
}

// Covers a string for a switch, more entries than there are switches, a number in the array, a
// value that is neither object nor array, and no argument at all.
TEST_F(ModulesSettings, BadConfigArgumentsAreRefusedBeforeAnythingIsWritten) {
  write_config(kHandEdited);
  expect_argument_error("set_modules_config", {{"config", {{"voice", "false"}}}}, "config");
  expect_argument_error("set_modules_config", {{"config", {true, true, true, true}}}, "config");
  expect_argument_error("set_modules_config", {{"config", {true, 1}}}, "config");
  expect_argument_error("set_modules_config", {{"config", "all"}}, "config");
  expect_argument_error("set_modules_config", Json::object(), "config");
  EXPECT_EQ(config_text(), kHandEdited);
}

TEST_F(ModulesSettings, DisabledCommandsFollowTheSwitchesInRegistryOrder) {
  write_config(kHandEdited);
  ok("set_modules_config", {{"config", {{"journal", false}, {"tasks", false}, {"voice", false}}}});
  // The order is that of the command registry, not of the switches: `voice.record` comes first
  // although voice is the last field of the config.
  EXPECT_EQ(ok("get_disabled_commands"),
            Json::parse(R"(["voice.record","app.journal","app.tasks","tasks.next","tasks.previous","tasks.extendNext",
                            "tasks.extendPrevious","tasks.cycleState","tasks.toggleSelected","tasks.clearSelection"])"));

  // Leaving out journal and voice turns them on again, so only the task commands remain.
  ok("set_modules_config", {{"config", {{"tasks", false}}}});
  EXPECT_EQ(ok("get_disabled_commands"), Json(kTaskIds));
}

// `voice.record` needs both the voice switch and the floor. With the floor unmet it is withdrawn
// even while the module is on, and with both against it the id must still appear only once.
TEST_F(ModulesSettings, AnUnmetVoiceFloorTakesVoiceRecordAwayOnce) {
  // Start-up registers the floor as met (this platform); the test lowers it.
  auto floor = h.app().states().get<VoiceFloor>();
  ASSERT_TRUE(floor);
  EXPECT_TRUE(floor->floor_met);
  EXPECT_EQ(ok("get_disabled_commands"), Json::array());
  // Changes the state object the application itself holds, so the following commands see it
  // without a restart.
  floor->floor_met = false;
  write_config(kHandEdited);
  EXPECT_EQ(ok("get_disabled_commands"), Json::parse(R"(["voice.record"])"));
  ok("set_modules_config", {{"config", {{"voice", false}, {"journal", false}}}});
  EXPECT_EQ(ok("get_disabled_commands"), Json::parse(R"(["voice.record","app.journal"])"));
}

// The writer does not parse the old switches, so it can replace the malformed one. The value is
// corrected in place and the two missing keys are added after it.
TEST_F(ModulesSettings, AMalformedSwitchFailsTheCommandsButNotTheWriter) {
  write_config("version = 1\n[modules]\nvoice = \"no\"\n");
  expect_read_error("get_modules_config", "`modules.voice`");
  expect_read_error("get_disabled_commands", "`modules.voice`");
  ok("set_modules_config", {{"config", {{"voice", false}}}});
  EXPECT_EQ(config_text(), "version = 1\n[modules]\nvoice = false\njournal = true\ntasks = true\n");
}

TEST_F(ModulesSettings, AnInlineSectionReadsButIsNotWritten) {
  const std::string text = "version = 1\nmodules = { voice = false }\n";
  write_config(text);
  EXPECT_EQ(ok("get_modules_config").dump(), R"({"journal":true,"tasks":true,"voice":false})");
  expect_config_error("set_modules_config", {{"config", {{"voice", true}}}}, "`modules` is not a table");
  EXPECT_EQ(config_text(), text);
}

TEST_F(ModulesSettings, TheCoreReadKeepsEachSwitchThatReads) {
  // Has to exist before the first read, or the warnings it looks for would be missed.
  LogCapture log;
  // The user switched voice off; a malformed tasks switch must not turn the microphone back on.
  write_config("version = 1\n[modules]\njournal = false\ntasks = \"off\"\nvoice = false\n");
  // The fields are journal, tasks, voice. Only the malformed tasks switch falls back to true; the
  // two stored false values hold.
  EXPECT_EQ(modules_config_or_default(state()), (ModulesConfig{false, true, false}));
  const auto warnings = log.matching("a module switch is not a boolean");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("tasks"), std::string::npos) << warnings[0];

  write_config("version = 1\nmodules = [true, 7, false]\n");
  // The positional form follows the same rule: 7 is not a boolean, so tasks is on while voice
  // stays off.
  EXPECT_EQ(modules_config_or_default(state()), (ModulesConfig{true, true, false}));

  // Nothing readable at all: every module on, and said so.
  write_config("version = 1\nmodules = 5\n");
  EXPECT_EQ(modules_config_or_default(state()), ModulesConfig{});
  // The capture spans the whole test, so a count of one also shows that the two partly readable
  // sections above did not log this message.
  EXPECT_EQ(log.matching("treating every module as on").size(), 1u);

  write_config("version = 1\n[modules]\ntasks = false\n");
  EXPECT_EQ(modules_config_or_default(state()), (ModulesConfig{true, false, true}));
}

// The gate compares whole ids, not prefixes. `tasks.openRowMenu` and `app.journalX` stay allowed
// with every module off, as does an empty id, because none of them is on the list.
TEST(ModuleGate, OnlyTheListedCommandsDependOnTheSwitches) {
  const ModulesConfig all_off{false, false, false};
  for (const auto* id : {"tasks.openRowMenu", "voice.playPause", "voice.seekBack", "task.todo", "task.cycle",
                         "app.palette", "app.journalX", ""}) {
    EXPECT_TRUE(module_allows_command(all_off, id)) << id;
  }
  // Each switch governs only its own commands: journal off leaves `app.tasks` alone, and voice off
  // leaves `tasks.next` alone.
  EXPECT_FALSE(module_allows_command({false, true, true}, "app.journal"));
  EXPECT_TRUE(module_allows_command({false, true, true}, "app.tasks"));
  EXPECT_FALSE(module_allows_command({true, true, false}, "voice.record"));
  EXPECT_TRUE(module_allows_command({true, true, false}, "tasks.next"));
  EXPECT_TRUE(disabled_commands(ModulesConfig{}, true).empty());
}

}  // namespace
}  // namespace tovel::testing
