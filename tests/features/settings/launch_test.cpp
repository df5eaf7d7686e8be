// Launch behaviour: the `session` section's `open_at_launch` and its two commands.
#include "features/settings/launch.hpp"
#include "features/settings/support.hpp"

namespace tovel::testing {
namespace {

using LaunchSettings = SettingsTest;

// Checks which view opens at launch, as a stored `preference` and a `resolved` value that also
// depends on the modules section. A bad stored name falls back to the last session instead of
// failing the read, whereas the setter accepts only exact names. The two values differ only when
// the journal is chosen while its module is off.
TEST_F(LaunchSettings, TheStoredChoiceReadsLenientlyAndDefaultsToTheLastSession) {
  struct Case {
    std::string text;
    std::string preference;
  };
  // A missing key, a wrong case and a non-string all give the default. The last two rows show that
  // an inline table and a positional array are read as well.
  const std::vector<Case> cases = {
      {"version = 1\n", "last_session"},
      {"version = 1\n[session]\nopen_at_launch = \"Journal\"\n", "last_session"},
      {"version = 1\n[session]\nopen_at_launch = 3\n", "last_session"},
      {"version = 1\n[session]\nopen_at_launch = \"journal\"\n", "journal"},
      {"version = 1\nsession = { open_at_launch = \"journal\" }\n", "journal"},
      {"version = 1\nsession = [\"journal\"]\n", "journal"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    const Json reply = ok("get_open_at_launch");
    // No case has a modules section, so the journal counts as on and both values must be equal.
    EXPECT_EQ(reply.dump(), R"({"preference":")" + c.preference + R"(","resolved":")" + c.preference + R"("})")
        << c.text;
  }
}

// Switching the module off changes only the resolved value. The stored preference stays, so the
// choice takes effect again once the module is back on.
TEST_F(LaunchSettings, TheJournalFallsBackToTheLastSessionWhileItsModuleIsOff) {
  const std::string session = "[session] # start-up\nopen_at_launch = \"journal\"\nrestore_tabs = true\n";
  write_config(std::string(kHandEdited) + session);
  EXPECT_EQ(ok("get_open_at_launch").dump(), R"({"preference":"journal","resolved":"journal"})");

  ok("set_modules_config", {{"config", {{"journal", false}}}});
  EXPECT_EQ(ok("get_open_at_launch").dump(), R"({"preference":"journal","resolved":"last_session"})");
  // Writing the modules section must leave this one byte for byte as it was, header comment and
  // unknown key included.
  EXPECT_NE(config_text().find(session), std::string::npos);

  // Storing the journal while its module is off is allowed.
  ok("set_open_at_launch", {{"openAtLaunch", "last_session"}});
  ok("set_open_at_launch", {{"openAtLaunch", "journal"}});
  EXPECT_EQ(ok("get_open_at_launch").dump(), R"({"preference":"journal","resolved":"last_session"})");
  EXPECT_NE(config_text().find("restore_tabs = true"), std::string::npos);
}

// A modules value of 5 gives no switches at all. The journal then counts as on, so an error in one
// section does not override a choice made in another.
TEST_F(LaunchSettings, AnUnreadableModulesSectionLeavesTheJournalInPlace) {
  write_config("version = 1\nmodules = 5\n[session]\nopen_at_launch = \"journal\"\n");
  EXPECT_EQ(ok("get_open_at_launch").dump(), R"({"preference":"journal","resolved":"journal"})");
}

TEST_F(LaunchSettings, TheSetterWritesTheNameAndRefusesEverythingElse) {
  write_config(kHandEdited);
  ok("set_open_at_launch", {{"openAtLaunch", "journal"}});
  EXPECT_EQ(config_text(), std::string(kHandEdited) + "[session]\nopen_at_launch = \"journal\"\n");
  const std::string stored = config_text();
  expect_argument_error("set_open_at_launch", {{"openAtLaunch", "Journal"}}, "openAtLaunch");
  expect_argument_error("set_open_at_launch", {{"openAtLaunch", true}}, "openAtLaunch");
  EXPECT_EQ(config_text(), stored);

  // The old value is not checked before it is replaced, so a misspelled name can be repaired by
  // the setter, and the comment beside it stays.
  write_config("version = 1\n[session]\nopen_at_launch = \"Journal\" # typo\n");
  ok("set_open_at_launch", {{"openAtLaunch", "last_session"}});
  EXPECT_EQ(config_text(), "version = 1\n[session]\nopen_at_launch = \"last_session\" # typo\n");
}

// Lenient reading covers the value of the key, not the shape of the section: a bare string fails
// even though `["journal"]` would read. The inline table reads but cannot be written.
TEST_F(LaunchSettings, ASessionKeyThatIsNotATable) {
  write_config("version = 1\nsession = \"journal\"\n");
  expect_read_error("get_open_at_launch", "`session`");
  expect_config_error("set_open_at_launch", {{"openAtLaunch", "journal"}}, "`session` is not a table");

  const std::string inline_text = "version = 1\nsession = { open_at_launch = \"journal\" }\n";
  write_config(inline_text);
  expect_config_error("set_open_at_launch", {{"openAtLaunch", "last_session"}}, "`session` is not a table");
  EXPECT_EQ(config_text(), inline_text);
}

}  // namespace
}  // namespace tovel::testing
