// The module gate, the effective bindings and their conflicts, and the start-up check.
#include <algorithm>
#include <string>
#include <vector>

#include "features/keybindings/keybindings.hpp"
#include "features/settings/support.hpp"

namespace tovel::testing {
namespace {

using keymap::KeybindingEntry;
using V = keymap::KeybindingValue;

std::vector<std::string> chords_of(const std::vector<keymap::EffectiveBinding>& bindings, std::string_view command) {
  std::vector<std::string> out;
  for (const auto& b : bindings)
    if (b.command == command) out.push_back(keymap::format_chord(b.sequence));
  return out;
}

// Skips the module gate and passes on just the overrides of the resolved keymap.
std::vector<keymap::EffectiveBinding> effective(const std::vector<KeybindingEntry>& entries) {
  return keybindings::effective_bindings(keymap::resolve_keymap(entries).overrides);
}

// "chord: command(source), …" for each conflict.
std::vector<std::string> conflict_texts(const std::vector<keybindings::KeymapConflict>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) {
    std::string text = keymap::format_stroke(c.chord) + ":";
    for (const auto& b : c.claimants)
      text += " " + std::string(b.command) + "(" + std::string(keymap::binding_source_name(b.source)) + ")";
    out.push_back(text);
  }
  return out;
}

TEST(KeymapGate, SwitchedOffModulesHoldEntriesAndLoseTheirDefaults) {
  const std::vector<KeybindingEntry> entries = {{"tasks.next", V::str("mod+alt+j")},
                                                {"app.newNote", V::str("f4")},
                                                {"tasks.openRowMenu", V::str("f9")}};
  // With the default switches the entries pass through unchanged and nothing is held.
  const auto all_on = keybindings::apply_module_gate(entries, ModulesConfig{});
  EXPECT_EQ(all_on.active, entries);
  EXPECT_TRUE(all_on.held.empty());

  const auto gate = keybindings::apply_module_gate(entries, ModulesConfig{.journal = false, .tasks = false, .voice = false});
  // Of the three entries only tasks.next belongs to a module that is off. It moves to held, and an
  // empty entry takes its place in the active list so that its default chords go as well.
  ASSERT_EQ(gate.held.size(), 1u);
  EXPECT_EQ(gate.held[0].key, "tasks.next");
  EXPECT_EQ(gate.held[0].title, "Next task in the list");
  std::vector<std::string> active;
  for (const auto& e : gate.active) {
    active.push_back(e.key);
    if (e.key != "app.newNote" && e.key != "tasks.openRowMenu") {
      EXPECT_EQ(e.value, V::array({})) << e.key;
    }
  }
  // The empty entries follow in row order; commands without default chords (app.tasks, voice.record)
  // need none, and tasks.openRowMenu stays whatever the switches.
  EXPECT_EQ(active, (std::vector<std::string>{"app.newNote", "tasks.openRowMenu", "app.journal", "tasks.next",
                                              "tasks.previous", "tasks.extendNext", "tasks.extendPrevious",
                                              "tasks.cycleState", "tasks.toggleSelected", "tasks.clearSelection"}));
  // The gate's output is fed to the resolver to show that the empty entries do unbind the
  // defaults, while the f9 override still applies.
  const auto bindings = keybindings::effective_bindings(keymap::resolve_keymap(gate.active).overrides);
  EXPECT_TRUE(chords_of(bindings, "app.journal").empty());
  EXPECT_TRUE(chords_of(bindings, "tasks.clearSelection").empty());
  EXPECT_EQ(chords_of(bindings, "tasks.openRowMenu"), (std::vector<std::string>{"f9"}));
}

TEST(KeymapEffective, OverridesReplaceTheDefaultsAndTheLaterOneWins) {
  // 48 default bindings without a conflict are the base for the counts and cases below.
  EXPECT_EQ(effective({}).size(), 48u);
  EXPECT_TRUE(keybindings::find_conflicts(effective({})).empty());

  // app.search is another id for app.palette. The override removes both palette defaults, mod+k
  // and mod+p, and adds one chord: 48 - 2 + 1 = 47.
  auto bindings = effective({{"app.search", V::str("mod+shift+k")}});
  EXPECT_EQ(chords_of(bindings, "app.palette"), (std::vector<std::string>{"mod+shift+k"}));
  EXPECT_EQ(bindings.front().source, keymap::BindingSource::User);  // user bindings come first
  EXPECT_EQ(bindings.size(), 47u);

  // The two ids name one command, so the later entry replaces the earlier one instead of adding to
  // it.
  bindings = effective({{"app.palette", V::str("mod+alt+p")}, {"app.search", V::array({V::str("f7"), V::str("f8")})}});
  EXPECT_EQ(chords_of(bindings, "app.palette"), (std::vector<std::string>{"f7", "f8"}));

  bindings = effective({{"inline.bold", V::str("ctrl+b")}});
  EXPECT_EQ(chords_of(bindings, "inline.bold"), (std::vector<std::string>{"ctrl+b"}));
  EXPECT_TRUE(keybindings::find_conflicts(bindings).empty());  // the editor's own mod+b row takes no part

  // An empty string unbinds the command, as an empty array does.
  bindings = effective({{"app.palette", V::str("")}});
  EXPECT_TRUE(chords_of(bindings, "app.palette").empty());
}

TEST(KeymapEffective, Conflicts) {
  struct Case {
    std::string name;
    std::vector<KeybindingEntry> entries;
    std::vector<std::string> conflicts;
  };
  // Bindings are compared on the first stroke, where ctrl and meta each match mod. The text shows
  // the first claimant's spelling: ctrl+p against the default mod+p is reported as ctrl+p. User
  // claimants come before defaults. A claimant stands for a binding, not a command, so split.down
  // appears twice when both its default chords, one by key code and one by character, meet the
  // user's.
  const std::vector<Case> cases = {
      {"a user binding meets a default", {{"app.newNote", V::str("mod+k")}}, {"mod+k: app.newNote(user) app.palette(default)"}},
      {"ctrl meets mod", {{"app.newNote", V::str("ctrl+p")}}, {"ctrl+p: app.newNote(user) app.palette(default)"}},
      {"two users, in file order",
       {{"app.tags", V::str("mod+alt+t")}, {"app.hygiene", V::str("meta+alt+t")}},
       {"mod+alt+t: app.tags(user) app.hygiene(user)"}},
      {"one command twice is no conflict", {{"app.tags", V::array({V::str("mod+alt+t"), V::str("ctrl+alt+t")})}}, {}},
      {"contexts that do not overlap", {{"files.rename", V::str("mod+b")}}, {}},
      {"the task list overlaps the global context",
       {{"tasks.cycleState", V::str("mod+n")}},
       {"mod+n: tasks.cycleState(user) app.newNote(default)"}},
      {"only the first stroke counts", {{"app.newNote", V::str("mod+alt+x mod+k")}}, {}},
      {"a code meets its character",
       {{"app.tags", V::str("mod+shift+[backslash]")}},
       {"mod+shift+[backslash]: app.tags(user) split.down(default) split.down(default)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto conflicts = keybindings::find_conflicts(effective(c.entries));
    EXPECT_EQ(conflict_texts(conflicts), c.conflicts);
  }
}

using KeybindingStartup = SettingsTest;

TEST_F(KeybindingStartup, TheCheckLogsWhatApplied) {
  // app.newNote applies even though it collides with the palette's mod+k, as a conflict is not an
  // issue. editor:bold is both an issue and held; foo.bar names no command and is an issue alone.
  // That gives applied 1, issues 2, held 1.
  write_config("version = 1\n[keybindings]\n\"app.newNote\" = \"mod+k\"\n\"editor:bold\" = \"mod+b\"\n\"foo.bar\" = \"mod+x\"\n");
  LogCapture log;
  keybindings::load_keybindings_at_startup(state());
  const auto lines = log.matching("keybindings: applied");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("keybindings: applied 1 bindings, 2 issues"), std::string::npos) << lines[0];
  for (const char* field : {"applied=1", "issues=2", "held=1"}) EXPECT_NE(lines[0].find(field), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
}

TEST_F(KeybindingStartup, TheGateCountsTowardsHeld) {
  // The gate holds tasks.next without calling it an issue; a:b is held for its reserved separator
  // and is an issue. That makes held 2 and issues 1, with nothing applied.
  write_config("version = 1\n[modules]\ntasks = false\n[keybindings]\n\"tasks.next\" = \"x\"\n\"a:b\" = \"mod+b\"\n");
  LogCapture log;
  keybindings::load_keybindings_at_startup(state());
  const auto lines = log.matching("keybindings: applied");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  for (const char* field : {"applied=0", "issues=1", "held=2"}) EXPECT_NE(lines[0].find(field), std::string::npos) << lines[0];
}

TEST(KeybindingSetup, TheSetupStepRunsTheCheck) {
  LogCapture log;
  // The check runs while the harness is set up, so the capture has to exist first or the line
  // would be missed.
  Harness h;
  EXPECT_EQ(log.count("keybindings: applied 0 bindings, 0 issues"), 1u) << log.text();
}

}  // namespace
}  // namespace tovel::testing
