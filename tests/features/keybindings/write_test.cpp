// The three writers of the `keybindings` section: what they write, what they refuse, and that the
// rest of the file stays as it was.
#include <stdexcept>

#include "features/keybindings/keybindings.hpp"
#include "features/settings/support.hpp"

namespace tovel::testing {
namespace {

using KeybindingWrites = SettingsTest;

TEST_F(KeybindingWrites, AnAliasEntryMovesToTheCommandIdWithItsComment) {
  const std::string head = std::string(kHandEdited) + "[keybindings] # mine\n";
  write_config(head + "# the palette, my way\n\"app.search\" = \"mod+j\"\n");
  // The caller may use the alias; the entry is rewritten under app.palette. Its comment line stays
  // with it, and the text before it must come back byte for byte.
  EXPECT_EQ(ok("set_keybinding", {{"command", "app.search"}, {"chords", {"mod+shift+k"}}}), nullptr);
  EXPECT_EQ(config_text(), head + "# the palette, my way\n\"app.palette\" = \"mod+shift+k\"\n");
  const Json listing = ok("get_keybindings");
  EXPECT_EQ(listing["deltas"].dump(), R"([{"key":"app.palette","value":{"str":"mod+shift+k"}}])");
}

TEST_F(KeybindingWrites, AnAliasEntryMovesToTheTableEndWithItsCommentsAndNothingElseMoves) {
  struct Case {
    std::string before, after;
  };
  const std::string head = "version = 1\n[keybindings] # mine\n";
  // In the first case the entry passes app.newNote and lands before the blank line and [sync],
  // taking along the comment above it and the one on its own line, while the notes comment stays
  // with app.newNote. In the second the carriage return and line feed end up after app.newNote,
  // which is no longer last.
  const Case cases[] = {
      {head + "# the palette, my way\n\"app.search\" = \"mod+j\"  # since 0.3\n# notes\n\"app.newNote\" = \"f4\"\n\n[sync]\n",
       head + "# notes\n\"app.newNote\" = \"f4\"\n# the palette, my way\n\"app.palette\" = \"mod+shift+k\"  # since 0.3\n\n[sync]\n"},
      // The last line of a file without a final line break stays without one.
      {head + "\"app.search\" = \"mod+j\"\r\n\"app.newNote\" = \"f4\"",
       head + "\"app.newNote\" = \"f4\"\r\n\"app.palette\" = \"mod+shift+k\""},
      // A key under the section's dotted name moves among the root's keys.
      {"version = 1\n# palette\nkeybindings.\"app.search\" = \"mod+j\"\nkeybindings.\"app.newNote\" = \"f4\"\n",
       "version = 1\nkeybindings.\"app.newNote\" = \"f4\"\n# palette\nkeybindings.\"app.palette\" = \"mod+shift+k\"\n"},
  };
  for (const Case& c : cases) {
    write_config(c.before);
    EXPECT_EQ(ok("set_keybinding", {{"command", "app.search"}, {"chords", {"mod+shift+k"}}}), nullptr);
    EXPECT_EQ(config_text(), c.after) << c.before;
  }
}

TEST_F(KeybindingWrites, AnAliasBesideItsCommandIsDropped) {
  write_config("version = 1\n[keybindings]\n\"app.palette\" = \"mod+p\"\n\"app.search\" = \"mod+j\"\n\"app.newNote\" = \"f4\"\n");
  // An empty list is stored as [] and unbinds the command. The app.search line has to go: it names
  // the same command and comes later, so it would win and bring mod+j back.
  ok("set_keybinding", {{"command", "app.palette"}, {"chords", Json::array()}});
  EXPECT_EQ(config_text(), "version = 1\n[keybindings]\n\"app.palette\" = []\n\"app.newNote\" = \"f4\"\n");
}

TEST_F(KeybindingWrites, ChordsAreStoredInCanonicalText) {
  write_config(kHandEdited);
  // Canonical text is lower case, and ctrl is not turned into mod. The file has no section yet, so
  // one is added at its end; two chords make an array in the order given.
  ok("set_keybinding", {{"command", "app.newNote"}, {"chords", {"Ctrl+Shift+N", "F4"}}});
  EXPECT_EQ(config_text(), std::string(kHandEdited) + "[keybindings]\n\"app.newNote\" = [\"ctrl+shift+n\", \"f4\"]\n");
  // An existing entry keeps its place and its comment; one chord is written as a string.
  ok("set_keybinding", {{"command", "app.tags"}, {"chords", {"mod+alt+t"}}});
  // This is one chord of two strokes; the double space between them becomes a single one.
  ok("set_keybinding", {{"command", "app.newNote"}, {"chords", {"mod+alt+k  Home"}}});
  EXPECT_EQ(config_text(), std::string(kHandEdited) +
                               "[keybindings]\n\"app.newNote\" = \"mod+alt+k home\"\n\"app.tags\" = \"mod+alt+t\"\n");
}

TEST_F(KeybindingWrites, RefusalsWriteNothing) {
  const std::string text = "version = 1\n[keybindings]\n# keep\n\"app.newNote\" = \"f4\"\n";
  write_config(text);
  struct Case {
    std::string command;
    std::vector<std::string> chords;
    std::string message;
  };
  // One bad chord refuses the whole call, as mod+k beside an empty string shows. Duplicates are
  // found on the canonical form, so MOD+N equals mod+n, but the message quotes the text as typed.
  // The task list allows bare keys, yet tab is refused there because it is one of the editor's
  // own.
  const std::vector<Case> cases = {
      {"editor.find", {"ctrl+c"}, "`ctrl+c` is one of the editor's own keys"},
      {"editor.find", {"shift+f"}, "`shift+f` needs a modifier other than Shift, or an F-key"},
      {"app.newNote", {"mod+n", "mod+n"}, "`mod+n` is listed twice"},
      {"app.newNote", {"mod+n", "MOD+N"}, "`MOD+N` is listed twice"},
      {"keyboard.dismiss", {"mod+d"}, "`keyboard.dismiss` cannot be bound to a chord"},
      {"x.y", {"mod+d"}, "no command named `x.y`"},
      {"app.newNote", {"cmd+k"}, "`cmd+k` is not a chord: unknown modifier `cmd`"},
      {"app.newNote", {"mod+k", ""}, "`` is not a chord: empty chord"},
      {"tasks.next", {"tab"}, "`tab` is one of the editor's own keys"},
  };
  for (const auto& c : cases) {
    expect_config_error("set_keybinding", {{"command", c.command}, {"chords", c.chords}}, c.message);
    // The file is written once before the loop, so this also shows that no earlier case left a
    // trace.
    EXPECT_EQ(config_text(), text) << c.command;
  }
  // A bare key is fine where the command acts in the task list.
  ok("set_keybinding", {{"command", "tasks.cycleState"}, {"chords", {"x"}}});
  EXPECT_EQ(config_text(), text + "\"tasks.cycleState\" = \"x\"\n");
}

TEST_F(KeybindingWrites, ASectionThatIsNotATableIsRefusedByTheSetterOnly) {
  const std::string text = "version = 1\nkeybindings = \"x\"\n";
  write_config(text);
  expect_config_error("set_keybinding", {{"command", "app.newNote"}, {"chords", {"f4"}}}, "`keybindings` is not a table");
  EXPECT_EQ(config_text(), text);
  // Removing and resetting find no entries to work on, so they succeed and leave the value alone.
  ok("remove_keybinding_entry", {{"key", "app.newNote"}});
  ok("reset_keybindings");
  EXPECT_EQ(config_text(), text);
}

TEST_F(KeybindingWrites, DottedKeysAtTheRootFormTheSectionToo) {
  write_config("version = 1\nkeybindings.\"app.newNote\" = \"f4\"\n");
  EXPECT_EQ(ok("get_keybindings")["deltas"].dump(), R"([{"key":"app.newNote","value":{"str":"f4"}}])");
  // The entry keeps its dotted form; no [keybindings] header is added.
  ok("set_keybinding", {{"command", "app.newNote"}, {"chords", {"f5"}}});
  EXPECT_EQ(config_text(), "version = 1\nkeybindings.\"app.newNote\" = \"f5\"\n");
  ok("remove_keybinding_entry", {{"key", "app.newNote"}});
  EXPECT_EQ(ok("get_keybindings")["deltas"], Json::array());
}

TEST_F(KeybindingWrites, RemoveTakesExactlyOneKeyOfAnyKind) {
  const std::string text =
      "version = 1\n[keybindings]\n\"editor:bold\" = \"mod+b\" # held\n\"app.newNote\" = \"f4\"\n[keybindings.windows]\n"
      "\"app.newNote\" = \"ctrl+n\"\n";
  write_config(text);
  // Keys are matched by exact case. A key that matches nothing is no error and leaves the file as
  // it was.
  ok("remove_keybinding_entry", {{"key", "APP.newNote"}});
  EXPECT_EQ(config_text(), text);
  ok("remove_keybinding_entry", {{"key", "editor:bold"}});
  // windows is a table, so its header and the line under it go together. The app.newNote inside is
  // not mistaken for the outer one, which stays.
  ok("remove_keybinding_entry", {{"key", "windows"}});
  EXPECT_EQ(config_text(), "version = 1\n[keybindings]\n\"app.newNote\" = \"f4\"\n");
  const Json listing = ok("get_keybindings");
  EXPECT_EQ(listing["deltas"].dump(), R"([{"key":"app.newNote","value":{"str":"f4"}}])");
  // A missing key is reported as an argument error, not a config error.
  expect_argument_error("remove_keybinding_entry", Json::object(), "key");
}

TEST_F(KeybindingWrites, ResetKeepsEveryEntryThatNeedsAttention) {
  write_config(
      "version = 1\n[keybindings]\n"
      "# clean\n\"app.newNote\" = \"f4\"\n"
      "\"app.tags\" = [\"mod+alt+t\", \"ctrl+c\"]\n"
      "\"foo.bar\" = \"mod+x\"\n"
      "\"app.search\" = \"mod+alt+k mod+alt+p\"\n"
      "\"editor:bold\" = \"mod+b\"\n");
  // Two entries go: app.newNote and app.search, whose two-stroke chord is valid under the alias.
  // app.tags stays whole because ctrl+c is one of the editor's own keys; foo.bar names no command
  // and editor:bold has a reserved separator. The comment of the removed app.newNote stays and now
  // stands above app.tags.
  ok("reset_keybindings");
  EXPECT_EQ(config_text(),
            "version = 1\n[keybindings]\n"
            "# clean\n\"app.tags\" = [\"mod+alt+t\", \"ctrl+c\"]\n"
            "\"foo.bar\" = \"mod+x\"\n"
            "\"editor:bold\" = \"mod+b\"\n");
}

TEST_F(KeybindingWrites, AFailedFileWriteChangesNothing) {
  const std::string text = "version = 1\n[keybindings]\n\"app.newNote\" = \"f4\"\n";
  write_config(text);
  // The failing writer is installed after the starting file is in place.
  state().set_writer_for_tests(
      [](const std::filesystem::path&, std::string_view) -> Result<void> { return std::unexpected(AppError::config("disk says no")); });
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"set_keybinding", {{"command", "app.newNote"}, {"chords", {"mod+alt+n"}}}},
           {"remove_keybinding_entry", {{"key", "app.newNote"}}},
           {"reset_keybindings", Json::object()}}) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
  }
  EXPECT_EQ(config_text(), text);
  // The listing must agree with the file: had a command kept its change in spite of the failed
  // write, f4 would be gone here.
  EXPECT_EQ(ok("get_keybindings")["deltas"].dump(), R"([{"key":"app.newNote","value":{"str":"f4"}}])");
}

TEST_F(KeybindingWrites, APoisonedLockFailsEveryCommandAndTheCheckOnlyWarns) {
  const std::string text = "version = 1\n[keybindings]\n\"app.newNote\" = \"f4\"\n";
  write_config(text);
  try {
    auto guard = state().lock_config();
    ASSERT_TRUE(guard);
    // The throw unwinds through the scope that holds the guard, so the lock is released with an
    // exception in flight, which poisons it. The catch lets the test go on with the lock in that
    // state.
    throw std::runtime_error("holder failed midway");
  } catch (const std::runtime_error&) {
  }
  expect_config_error("get_keybindings", Json::object(), "config lock poisoned");
  expect_config_error("set_keybinding", {{"command", "app.newNote"}, {"chords", {"f5"}}}, "config lock poisoned");
  expect_config_error("remove_keybinding_entry", {{"key", "app.newNote"}}, "config lock poisoned");
  expect_config_error("reset_keybindings", Json::object(), "config lock poisoned");
  EXPECT_EQ(config_text(), text);

  LogCapture log;
  // The start-up check returns normally: it logs one warning with the cause and skips the applied
  // line.
  keybindings::load_keybindings_at_startup(state());
  const auto warnings = log.matching("failed to read the [keybindings] section");
  ASSERT_EQ(warnings.size(), 1u) << log.text();
  EXPECT_NE(warnings[0].find("config lock poisoned"), std::string::npos) << warnings[0];
  EXPECT_EQ(log.count("keybindings: applied"), 0u);
}

}  // namespace
}  // namespace tovel::testing
