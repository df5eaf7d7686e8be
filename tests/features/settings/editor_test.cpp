// The editor section, and through it the common way every section is read and committed.
#include <atomic>
#include <thread>

#include "features/settings/editor.hpp"
#include "features/settings/support.hpp"
#include "kernel/fs/atomic_write.hpp"

namespace tovel::testing {
namespace {

// Drives the editor section's commands through the headless application, comparing each reply and
// the exact text of the configuration file afterwards. Most tests first call `write_config`, which
// replaces the file and reloads the store, since commands answer from the document the store
// holds. Reads fill missing keys from the defaults below and fail on a malformed value. Setters
// check only that the section is a table, while the toggle reads the whole section before it
// writes, so it fails wherever a read does.
const Json kDefaults = Json::parse(
    R"({"new_file_mode":"document","auto_pair_enabled":true,"paste_html_convert":true,"formatting_bar":true,"empty_line_hint":true})");

// Every command that writes the editor section, with a valid argument.
const std::vector<std::pair<std::string, Json>> kEditorWriters = {
    {"set_new_file_mode", {{"mode", "outliner"}}},
    {"set_auto_pair_enabled", {{"enabled", false}}},
    {"set_paste_html_convert", {{"enabled", false}}},
    {"set_formatting_bar", {{"enabled", false}}},
    {"set_empty_line_hint", {{"enabled", false}}},
    {"toggle_formatting_bar", Json::object()},
};

using EditorSettings = SettingsTest;

// The toggle starts from the default when the key is absent: `formatting_bar` counts as true, so
// the first call stores and answers false. The reply is the new value, not the old one. The other
// four defaults must not be written out with it.
TEST_F(EditorSettings, WithoutTheSectionTheToggleAddsATableHoldingOnlyThatKey) {
  write_config(kHandEdited);
  EXPECT_EQ(ok("get_editor_config"), kDefaults);

  EXPECT_EQ(ok("toggle_formatting_bar"), false);
  // `kHandEdited` ends in a blank line, so the new section header follows it directly and every
  // earlier byte must be unchanged.
  EXPECT_EQ(config_text(), std::string(kHandEdited) + "[editor]\nformatting_bar = false\n");
  EXPECT_EQ(ok("get_editor_config")["formatting_bar"], false);

  // A second toggle answers the opposite and edits the key in place.
  EXPECT_EQ(ok("toggle_formatting_bar"), true);
  EXPECT_EQ(config_text(), std::string(kHandEdited) + "[editor]\nformatting_bar = true\n");
}

TEST_F(EditorSettings, WithoutAnyFileTheFirstSetterCreatesIt) {
  // Start-up records this version as seen on a fresh install; take that file away again.
  std::filesystem::remove(config_path());
  // The store still holds the document from start-up until it reloads. A missing file must count
  // as a successful reload, after which reads give plain defaults.
  ASSERT_TRUE(state().reload_from_disk());
  EXPECT_EQ(ok("get_editor_config"), kDefaults);
  ok("set_new_file_mode", {{"mode", "outliner"}});
  EXPECT_EQ(ok("get_editor_config")["new_file_mode"], "outliner");
  // Only the section is searched for, so the test does not fix what else a newly created file
  // contains.
  EXPECT_NE(config_text().find("[editor]\nnew_file_mode = \"outliner\"\n"), std::string::npos) << config_text();
}

// Array entries map to fields by position: "outliner" goes to `new_file_mode` and false to
// `auto_pair_enabled`. The three fields past the end of the array take their defaults. Comparing
// the dumped text also fixes the key order of the reply.
TEST_F(EditorSettings, TheArrayFormTakesValuesInFieldOrder) {
  write_config("version = 1\neditor = [\"outliner\", false] # positional\n");
  EXPECT_EQ(ok("get_editor_config").dump(),
            R"({"new_file_mode":"outliner","auto_pair_enabled":false,"paste_html_convert":true,"formatting_bar":true,"empty_line_hint":true})");
}

// An inline table is a valid form for reading but not for writing. The toggle is refused with the
// same message as the setters because its read succeeds here and only the write step fails.
TEST_F(EditorSettings, AnInlineTableReadsButRefusesEveryWriterAndStaysByteIdentical) {
  const std::string text = "# mine\nversion = 1\neditor = {formatting_bar=false}   # inline on purpose\n";
  write_config(text);
  EXPECT_EQ(ok("get_editor_config")["formatting_bar"], false);
  for (const auto& [name, args] : kEditorWriters) {
    expect_config_error(name, args, "`editor` is not a table");
    // Compared inside the loop so that a failure names the command that touched the file.
    EXPECT_EQ(config_text(), text) << name;
  }
}

// An array and an array of tables are refused by the same check as an inline table, with the file
// left byte for byte as it was.
TEST_F(EditorSettings, OtherNonTableFormsAreRefusedByWritersToo) {
  for (const std::string text : {"version = 1\neditor = [\"outliner\"]\n", "version = 1\n[[editor]]\nx = 1\n"}) {
    write_config(text);
    expect_config_error("set_formatting_bar", {{"enabled", false}}, "`editor` is not a table");
    EXPECT_EQ(config_text(), text);
  }
  // A plain value fails the read first.
  write_config("version = 1\neditor = \"compact\"\n");
  // A string cannot be read as a section in any form. The toggle reads first and so reports the
  // read error, while the setter goes straight to the table check and reports that instead.
  expect_read_error("get_editor_config", "`editor`");
  expect_read_error("toggle_formatting_bar", "`editor`");
  expect_config_error("set_formatting_bar", {{"enabled", false}}, "`editor` is not a table");
}

// The new key takes the spelling already in use: `editor.formatting_bar` goes right after
// `editor.font`, before the blank line and `[other]`. Adding an `[editor]` header here would
// define the same table twice, which TOML forbids.
TEST_F(EditorSettings, TablesSpelledWithDottedKeysOrSubTablesAreWrittenInPlace) {
  write_config("version = 1\neditor.font = \"x\" # dotted\n\n[other]\na = 1\n");
  ok("set_formatting_bar", {{"enabled", false}});
  EXPECT_EQ(config_text(), "version = 1\neditor.font = \"x\" # dotted\neditor.formatting_bar = false\n\n[other]\na = 1\n");
  EXPECT_EQ(ok("get_editor_config")["formatting_bar"], false);
}

// Setters do not parse the section's existing values, otherwise a user could not repair a bad
// value through the commands. The unknown key `font` has to survive every write.
TEST_F(EditorSettings, AMalformedStrictValueFailsReadsButNotSettersWhichRepairIt) {
  const std::string text =
      "version = 1\n[editor]\n# how notes start\nnew_file_mode = \"Outliner\" # capital\nauto_pair_enabled = \"yes\"\nfont = \"serif\"\n";
  write_config(text);
  // "Outliner" fails because names are case-sensitive. `auto_pair_enabled` is malformed too, but
  // the error names the earlier field; it is reported only once the first has been repaired.
  expect_read_error("get_editor_config", "`editor.new_file_mode`");
  expect_read_error("toggle_formatting_bar", "`editor.new_file_mode`");
  EXPECT_EQ(config_text(), text);

  ok("set_new_file_mode", {{"mode", "outliner"}});
  expect_read_error("get_editor_config", "`editor.auto_pair_enabled`");
  // Setting another key leaves the malformed one as it is.
  ok("set_formatting_bar", {{"enabled", false}});
  // The repaired value is replaced in place and keeps its trailing comment, and the new key goes
  // to the end of the section.
  EXPECT_EQ(config_text(),
            "version = 1\n[editor]\n# how notes start\nnew_file_mode = \"outliner\" # capital\nauto_pair_enabled = "
            "\"yes\"\nfont = \"serif\"\nformatting_bar = false\n");
  ok("set_auto_pair_enabled", {{"enabled", true}});
  EXPECT_EQ(ok("get_editor_config").dump(),
            R"({"new_file_mode":"outliner","auto_pair_enabled":true,"paste_html_convert":true,"formatting_bar":false,"empty_line_hint":true})");
  EXPECT_NE(config_text().find("font = \"serif\""), std::string::npos);
}

// Covers a wrong case, an unknown name, a wrong type, a string in place of a boolean and a missing
// argument. No conversion is attempted: the string "false" is refused, not read as false.
TEST_F(EditorSettings, TheDispatcherRefusesBadArgumentsBeforeAnythingIsWritten) {
  write_config(kHandEdited);
  expect_argument_error("set_new_file_mode", {{"mode", "Document"}}, "mode");
  expect_argument_error("set_new_file_mode", {{"mode", "page"}}, "mode");
  expect_argument_error("set_new_file_mode", {{"mode", 1}}, "mode");
  expect_argument_error("set_formatting_bar", {{"enabled", "false"}}, "enabled");
  expect_argument_error("set_empty_line_hint", Json::object(), "enabled");
  EXPECT_EQ(config_text(), kHandEdited);
}

TEST_F(EditorSettings, EachBooleanSetterWritesItsOwnKey) {
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"set_auto_pair_enabled", "auto_pair_enabled"},
           {"set_paste_html_convert", "paste_html_convert"},
           {"set_formatting_bar", "formatting_bar"},
           {"set_empty_line_hint", "empty_line_hint"}}) {
    // Resets the file on each pass; otherwise the keys written by earlier passes would still be
    // there and both comparisons would fail.
    write_config(kHandEdited);
    ok(name, {{"enabled", false}});
    Json expected = kDefaults;
    expected[key] = false;
    EXPECT_EQ(ok("get_editor_config"), expected) << name;
    EXPECT_EQ(config_text(), std::string(kHandEdited) + "[editor]\n" + key + " = false\n") << name;
  }
}

// The new document may replace the held one only after the write has succeeded. If it were swapped
// in first, the program would answer with a value that is not on disk.
TEST_F(EditorSettings, AFailedWriteLeavesFileAndHeldDocumentAsTheyWere) {
  const std::string text = std::string(kHandEdited) + "[editor]\nformatting_bar = true\n";
  write_config(text);
  // Installed after `write_config`, so the starting text is already in place. From here on each
  // write through the store fails as if the disk were full.
  state().set_writer_for_tests([](const std::filesystem::path&, std::string_view) -> Result<void> {
    return std::unexpected(AppError::io_errno(ENOSPC));
  });
  Reply r = call("set_formatting_bar", {{"enabled", false}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "Io") << r.value.dump();
  EXPECT_FALSE(call("toggle_formatting_bar").ok);
  EXPECT_EQ(config_text(), text);
  // No reload has happened since the failures, so this answer comes from the held document and
  // shows that neither command changed it.
  EXPECT_EQ(ok("get_editor_config")["formatting_bar"], true);
}

TEST_F(EditorSettings, APoisonedLockFailsReadsAndWrites) {
  write_config(kHandEdited);
  // The exception unwinds through the scope that holds the guard, which leaves the lock poisoned.
  // It is caught here so the test can go on and see how later commands answer.
  try {
    auto guard = state().lock_config();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed midway");
  } catch (const std::runtime_error&) {
  }
  expect_config_error("get_editor_config", Json::object(), "config lock poisoned");
  expect_config_error("set_formatting_bar", {{"enabled", false}}, "config lock poisoned");
  expect_config_error("toggle_formatting_bar", Json::object(), "config lock poisoned");
  // `config_text` reads the file directly and does not need the lock.
  EXPECT_EQ(config_text(), kHandEdited);
}

// The read and the write of a toggle must happen under one hold of the lock. If two toggles both
// read true, both would answer false and one change would be lost.
TEST_F(EditorSettings, ConcurrentTogglesNeverReadTheSameValue) {
  write_config(kHandEdited);
  constexpr int kPerThread = 20;
  // Atomic because both workers add to it. The workers only count, and the checks run on the main
  // thread after both joins.
  std::atomic<int> answered_false{0};
  auto worker = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      Reply r = call("toggle_formatting_bar");
      if (r.ok && r.value == false) ++answered_false;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  // 40 toggles from true: exactly half answer false, and the value ends where it started.
  EXPECT_EQ(answered_false.load(), kPerThread);
  EXPECT_EQ(ok("get_editor_config")["formatting_bar"], true);
}

// Calls the function that other code uses instead of going through a command. It gives either a
// complete config, with `formatting_bar` filled in as true here, or an error, and never a partly
// read one.
TEST_F(EditorSettings, ReadEditorConfigGivesAllValuesOrTheError) {
  write_config("version = 1\n[editor]\nnew_file_mode = \"outliner\"\nempty_line_hint = false\n");
  auto config = read_editor_config(state());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->new_file_mode, NewFileMode::Outliner);
  EXPECT_FALSE(config->empty_line_hint);
  EXPECT_TRUE(config->formatting_bar);
  write_config("version = 1\n[editor]\nnew_file_mode = 3\n");
  EXPECT_FALSE(read_editor_config(state()));
}

}  // namespace
}  // namespace tovel::testing
