// The appearance section and its commands, the dispatcher's own five included.
#include <thread>

#include "features/settings/appearance.hpp"
#include "features/settings/support.hpp"
#include "kernel/fs/atomic_write.hpp"

namespace tovel::testing {
namespace {

// All of these read the same section, so the tests use the list to show that one bad strict key
// takes down each getter, and that one repair brings them all back.
const std::vector<std::string> kGetters = {
    "get_appearance",        "get_sidebar_collapsed",   "get_sidebar_width",       "get_right_panel_prefs",
    "get_files_prefs",       "get_editor_font_size",    "get_editor_font",         "get_editor_line_spacing",
    "get_readable_line_width", "get_ui_language",
};

using AppearanceSettings = SettingsTest;

TEST_F(AppearanceSettings, WithoutTheSectionEveryGetterServesItsDefault) {
  write_config(kHandEdited);
  EXPECT_EQ(ok("get_appearance"), "auto");
  EXPECT_EQ(ok("get_sidebar_collapsed"), false);
  EXPECT_EQ(ok("get_sidebar_width"), 280);
  EXPECT_EQ(ok("get_right_panel_prefs").dump(),
            R"({"collapsed":false,"width":320,"hidden_sections":[],"collapsed_sections":[]})");
  EXPECT_EQ(ok("get_files_prefs").dump(), R"({"shown_folders":[]})");
  EXPECT_EQ(ok("get_editor_font_size"), 15);
  EXPECT_EQ(ok("get_editor_font"), "sans");
  EXPECT_EQ(ok("get_editor_line_spacing"), "default");
  EXPECT_EQ(ok("get_readable_line_width").dump(), R"({"enabled":true,"adjustable":true})");
  // This is the other side of the shown list: with no folder marked as shown, both special folders
  // are hidden.
  auto hidden = hidden_special_folders(state());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, (std::vector<std::string>{"assets", "templates"}));
}

// Two rules meet here. A lenient key of the wrong type counts as absent and gives the default,
// while an integer outside its range is moved to the nearest bound.
TEST_F(AppearanceSettings, LenientKeysReadMalformedValuesAsAbsentAndBoundsApplyWhenServed) {
  struct Case {
    std::string lines;
    std::string getter;
    Json served;
  };
  // The sidebar range is 200 to 480 with default 280. So 1000 is served as 480 and -5 as 200, but
  // 250.5 is no integer and gives 280. In the same way a right panel width of 1.5 gives the
  // default 320, and 100 gives the lower bound 260.
  const std::vector<Case> cases = {
      {"sidebar_width = 1000", "get_sidebar_width", 480},
      {"sidebar_width = 900", "get_sidebar_width", 480},
      {"sidebar_width = 150", "get_sidebar_width", 200},
      {"sidebar_width = 250.5", "get_sidebar_width", 280},
      {"sidebar_width = -5", "get_sidebar_width", 200},
      {"sidebar_width = \"wide\"", "get_sidebar_width", 280},
      {"sidebar_width = 300", "get_sidebar_width", 300},
      {"editor_font = 'Mono'", "get_editor_font", "sans"},
      {"editor_font = 'serif'", "get_editor_font", "serif"},
      {"editor_line_spacing = 2", "get_editor_line_spacing", "default"},
      {"editor_line_spacing = 'loose'", "get_editor_line_spacing", "loose"},
      {"editor_font_size = 3", "get_editor_font_size", 12},
      {"editor_font_size = 40", "get_editor_font_size", 24},
      {"readable_line_width = 'yes'", "get_readable_line_width", Json::parse(R"({"enabled":true,"adjustable":true})")},
      {"readable_line_width = false", "get_readable_line_width", Json::parse(R"({"enabled":false,"adjustable":true})")},
      {"right_panel_width = 1.5\nright_panel_collapsed = true", "get_right_panel_prefs",
       Json::parse(R"({"collapsed":true,"width":320,"hidden_sections":[],"collapsed_sections":[]})")},
      {"right_panel_width = 100", "get_right_panel_prefs",
       Json::parse(R"({"collapsed":false,"width":260,"hidden_sections":[],"collapsed_sections":[]})")},
      {"color_scheme = \"dark\"", "get_appearance", "dark"},
  };
  for (const auto& c : cases) {
    write_config("version = 1\n[appearance]\n" + c.lines + "\n");
    EXPECT_EQ(ok(c.getter), c.served) << c.lines;
  }
  // The read itself applies no bound.
  write_config("version = 1\n[appearance]\nsidebar_width = 1000\neditor_font_size = 3\n");
  auto read = read_appearance_config(state());
  ASSERT_TRUE(read);
  // Code that calls the read function directly gets the raw 1000 and 3 and has to apply the bounds
  // itself.
  EXPECT_EQ(read->sidebar_width, 1000);
  EXPECT_EQ(read->editor_font_size, 3);
}

TEST_F(AppearanceSettings, AMalformedStrictKeyFailsEveryGetterUntilItsSetterRepairsIt) {
  // For these keys a wrong type or an unknown word is an error and not a default. Even 15.0 is
  // refused as a font size, although an integer out of range is merely held to its bounds.
  for (const std::string bad : {"color_scheme = \"Dark\"", "color_scheme = 1", "sidebar_collapsed = \"no\"",
                                "editor_font_size = 15.0", "editor_font_size = \"15\"",
                                "files_shown_folders = \"assets\"", "right_panel_hidden_sections = [\"structure\", 3]"}) {
    write_config("version = 1\n[appearance]\n" + bad + "\n");
    // The section is read as a whole, so getters that have nothing to do with the bad key fail
    // too. The error has to name a key under "appearance".
    for (const auto& getter : kGetters) expect_read_error(getter, "`appearance.");
  }
  const std::string text = "version = 1\n[appearance] # looks\ncolor_scheme = \"Dark\" # typo\nsidebar_width = 300\n";
  write_config(text);
  // The setter must work while the section cannot be read, or the user could not repair it from
  // the application. It replaces the one value and leaves both comments and the other key as they
  // were.
  ok("set_appearance", {{"colorScheme", "dark"}});
  EXPECT_EQ(config_text(), "version = 1\n[appearance] # looks\ncolor_scheme = \"dark\" # typo\nsidebar_width = 300\n");
  for (const auto& getter : kGetters) EXPECT_TRUE(call(getter).ok) << getter;
  EXPECT_EQ(ok("get_appearance"), "dark");
}

TEST_F(AppearanceSettings, IntegerSettersHoldTheirArgumentToItsBounds) {
  struct Case {
    std::string command;
    std::string arg;
    std::int64_t given;
    std::string stored;
  };
  // The bound is applied before the value is stored, so the file holds 200 and not 150. That
  // differs from a value edited in by hand, which stays in the file and is held to its bounds when
  // served.
  const std::vector<Case> cases = {
      {"set_sidebar_width", "width", 150, "sidebar_width = 200"},
      {"set_sidebar_width", "width", 9999, "sidebar_width = 480"},
      {"set_sidebar_width", "width", 300, "sidebar_width = 300"},
      {"set_right_panel_width", "width", 100, "right_panel_width = 260"},
      {"set_right_panel_width", "width", 600, "right_panel_width = 560"},
      {"set_editor_font_size", "editorFontSize", 0, "editor_font_size = 12"},
      {"set_editor_font_size", "editorFontSize", 99, "editor_font_size = 24"},
  };
  for (const auto& c : cases) {
    // Each case starts without the section, so the expected text is the old file plus a new
    // section holding a single key.
    write_config(kHandEdited);
    ok(c.command, {{c.arg, c.given}});
    EXPECT_EQ(config_text(), std::string(kHandEdited) + "[appearance]\n" + c.stored + "\n") << c.command << c.given;
  }
}

TEST_F(AppearanceSettings, PlainSettersWriteTheirKeyAndGettersServeIt) {
  write_config(kHandEdited);
  ok("set_appearance", {{"colorScheme", "light"}});
  ok("set_sidebar_collapsed", {{"sidebarCollapsed", true}});
  ok("set_right_panel_collapsed", {{"rightPanelCollapsed", true}});
  ok("set_editor_font", {{"editorFont", "mono"}});
  ok("set_editor_line_spacing", {{"editorLineSpacing", "relaxed"}});
  ok("set_readable_line_width", {{"enabled", false}});
  // The first setter adds the section and the later ones append to it, so the keys stand in the
  // order of the calls above. Changing that order changes the expected text.
  EXPECT_EQ(config_text(), std::string(kHandEdited) +
                               "[appearance]\ncolor_scheme = \"light\"\nsidebar_collapsed = true\nright_panel_collapsed = "
                               "true\neditor_font = \"mono\"\neditor_line_spacing = \"relaxed\"\nreadable_line_width = "
                               "false\n");
  EXPECT_EQ(ok("get_appearance"), "light");
  EXPECT_EQ(ok("get_sidebar_collapsed"), true);
  EXPECT_EQ(ok("get_right_panel_prefs")["collapsed"], true);
  EXPECT_EQ(ok("get_editor_font"), "mono");
  EXPECT_EQ(ok("get_editor_line_spacing"), "relaxed");
  EXPECT_EQ(ok("get_readable_line_width")["enabled"], false);
  auto scheme = read_appearance_for_window(state());
  ASSERT_TRUE(scheme);
  EXPECT_EQ(*scheme, ColorScheme::Light);
}

TEST_F(AppearanceSettings, TheDispatcherRefusesBadArgumentsAndNothingIsWritten) {
  write_config(kHandEdited);
  // The last argument is the name the error has to mention. The final call leaves out "hidden"
  // altogether, so a missing argument is covered along with wrong types and unknown words.
  expect_argument_error("set_sidebar_width", {{"width", 300.5}}, "width");
  expect_argument_error("set_editor_font_size", {{"editorFontSize", "15"}}, "editorFontSize");
  expect_argument_error("set_appearance", {{"colorScheme", "Dark"}}, "colorScheme");
  expect_argument_error("set_editor_font", {{"editorFont", "Mono"}}, "editorFont");
  expect_argument_error("set_editor_line_spacing", {{"editorLineSpacing", 2}}, "editorLineSpacing");
  expect_argument_error("set_right_panel_section_hidden", {{"id", "structure"}}, "hidden");
  EXPECT_EQ(config_text(), kHandEdited);
}

// Ids are compared with their case, so "Structure" is refused although "structure" is valid. The
// check also applies when the flag is false and the id would merely be taken out. "journal" is not
// among the folders that this setting knows.
TEST_F(AppearanceSettings, MembershipSettersCheckTheIdAgainstTheirSet) {
  write_config(kHandEdited);
  expect_config_error("set_right_panel_section_hidden", {{"id", "outline"}, {"hidden", true}},
                      "`outline` is not a right-panel section id");
  expect_config_error("set_right_panel_section_collapsed", {{"id", "Structure"}, {"collapsed", false}},
                      "`Structure` is not a right-panel section id");
  expect_config_error("set_files_folder_shown", {{"id", "journal"}, {"shown", true}},
                      "`journal` is not a files folder id");
  EXPECT_EQ(config_text(), kHandEdited);
}

TEST_F(AppearanceSettings, MembershipWritesKeepOtherEntriesAndTheirOrder) {
  // Holds a duplicate and an id the application does not know. The getter leaves out "bogus" but
  // keeps both copies of "structure", while the setters work on the list as it stands in the file.
  const std::string base =
      "version = 1\n[appearance]\n# what I hide\nright_panel_hidden_sections = [\"structure\", \"structure\", "
      "'bogus'] # keep\n";
  write_config(base);
  EXPECT_EQ(ok("get_right_panel_prefs")["hidden_sections"], Json::parse(R"(["structure","structure"])"));

  // Removing an id takes out each of its copies. The unknown entry and both comments survive,
  // though the entry is written again with double quotes.
  ok("set_right_panel_section_hidden", {{"id", "structure"}, {"hidden", false}});
  EXPECT_EQ(config_text(), "version = 1\n[appearance]\n# what I hide\nright_panel_hidden_sections = [\"bogus\"] # keep\n");

  write_config(base);
  // A new id goes to the end, after the unknown entry, and the duplicates already there are not
  // merged.
  ok("set_right_panel_section_hidden", {{"id", "properties"}, {"hidden", true}});
  EXPECT_EQ(config_text(),
            "version = 1\n[appearance]\n# what I hide\nright_panel_hidden_sections = [\"structure\", \"structure\", "
            "\"bogus\", \"properties\"] # keep\n");
  EXPECT_EQ(ok("get_right_panel_prefs")["hidden_sections"],
            Json::parse(R"(["structure","structure","properties"])"));
}

TEST_F(AppearanceSettings, AMembershipWriteThatChangesNothingWritesNothing) {
  write_config(kHandEdited);
  int writes = 0;
  // Counts the calls and then does the real write, so the file can still be compared. Without the
  // count, a second write of the same text would go unnoticed.
  state().set_writer_for_tests([&](const std::filesystem::path& path, std::string_view text) {
    ++writes;
    return write_file_atomically(path, text, false);
  });
  ok("set_files_folder_shown", {{"id", "assets"}, {"shown", true}});
  EXPECT_EQ(writes, 1);
  const std::string after_first = config_text();
  EXPECT_EQ(after_first, std::string(kHandEdited) + "[appearance]\nfiles_shown_folders = [\"assets\"]\n");
  // The id is already in the list, so the command answers null without writing.
  EXPECT_EQ(ok("set_files_folder_shown", {{"id", "assets"}, {"shown", true}}), nullptr);
  // There is no collapsed list in the file at all. Taking an id out of it is no change, so no
  // empty list is written either.
  ok("set_right_panel_section_collapsed", {{"id", "references"}, {"collapsed", false}});
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(config_text(), after_first);
  EXPECT_EQ(ok("get_files_prefs").dump(), R"({"shown_folders":["assets"]})");
  auto hidden = hidden_special_folders(state());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, std::vector<std::string>{"templates"});
}

TEST_F(AppearanceSettings, AChangingMembershipWriteRepairsAListHoldingANumber) {
  // The 3 at index 1 breaks the strict list, and the read error names that index. Adding an id
  // builds the list again from its strings, which drops the number and makes the section readable.
  write_config("version = 1\n[appearance]\nright_panel_collapsed_sections = [\"structure\", 3]\n");
  expect_read_error("get_right_panel_prefs", "`appearance.right_panel_collapsed_sections[1]`");
  ok("set_right_panel_section_collapsed", {{"id", "properties"}, {"collapsed", true}});
  EXPECT_EQ(config_text(),
            "version = 1\n[appearance]\nright_panel_collapsed_sections = [\"structure\", \"properties\"]\n");
  EXPECT_EQ(ok("get_right_panel_prefs")["collapsed_sections"], Json::parse(R"(["structure","properties"])"));
}

TEST_F(AppearanceSettings, FilesPrefsServeOnlyTheSpecialFolders) {
  // The served list follows the order of the file and keeps the duplicate, leaving out just the
  // unknown id. Both special folders are in it, so none is left hidden.
  write_config("version = 1\n[appearance]\nfiles_shown_folders = [\"templates\", \"bogus\", \"assets\", \"assets\"]\n");
  EXPECT_EQ(ok("get_files_prefs").dump(), R"({"shown_folders":["templates","assets","assets"]})");
  auto hidden = hidden_special_folders(state());
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
}

TEST_F(AppearanceSettings, AnInlineSectionReadsButRefusesEverySetter) {
  // An inline table is valid for reading, but the setters require a real [appearance] table. They
  // refuse instead of rewriting the line, so the user's text stays as it was.
  const std::string text = "version = 1\nappearance = { color_scheme = \"dark\" } # inline\n";
  write_config(text);
  EXPECT_EQ(ok("get_appearance"), "dark");
  // Covers each kind of setter, the membership and language ones included. The arguments are
  // valid, so the refusal comes from the shape of the section and not from the argument checks.
  const std::vector<std::pair<std::string, Json>> setters = {
      {"set_appearance", {{"colorScheme", "light"}}},
      {"set_sidebar_collapsed", {{"sidebarCollapsed", true}}},
      {"set_sidebar_width", {{"width", 300}}},
      {"set_right_panel_width", {{"width", 300}}},
      {"set_right_panel_collapsed", {{"rightPanelCollapsed", true}}},
      {"set_right_panel_section_hidden", {{"id", "structure"}, {"hidden", true}}},
      {"set_right_panel_section_collapsed", {{"id", "structure"}, {"collapsed", true}}},
      {"set_files_folder_shown", {{"id", "assets"}, {"shown", true}}},
      {"set_editor_font_size", {{"editorFontSize", 16}}},
      {"set_editor_font", {{"editorFont", "serif"}}},
      {"set_editor_line_spacing", {{"editorLineSpacing", "loose"}}},
      {"set_readable_line_width", {{"enabled", false}}},
      {"set_ui_language", {{"language", "fr"}}},
  };
  for (const auto& [name, args] : setters) expect_config_error(name, args, "`appearance` is not a table");
  EXPECT_EQ(config_text(), text);
}

TEST_F(AppearanceSettings, TheArrayFormTakesValuesInFieldOrder) {
  // The values stand for color_scheme, sidebar_collapsed and sidebar_width in that order. Fields
  // past the end of the array take their defaults, as the font size of 15 shows.
  write_config("version = 1\nappearance = [\"light\", true, 250]\n");
  EXPECT_EQ(ok("get_appearance"), "light");
  EXPECT_EQ(ok("get_sidebar_collapsed"), true);
  EXPECT_EQ(ok("get_sidebar_width"), 250);
  EXPECT_EQ(ok("get_editor_font_size"), 15);
}

TEST_F(AppearanceSettings, ConcurrentMembershipChangesOfOneListKeepEachOther) {
  write_config(kHandEdited);
  // Two threads change the same list and the third changes another key of the same file. Each
  // setter has to read, change and write as one step; otherwise the later write would be based on
  // an old text and drop what the other had added.
  std::thread a([&] { call("set_right_panel_section_hidden", {{"id", "properties"}, {"hidden", true}}); });
  std::thread b([&] { call("set_right_panel_section_hidden", {{"id", "references"}, {"hidden", true}}); });
  std::thread c([&] { call("set_sidebar_width", {{"width", 333}}); });
  a.join();
  b.join();
  c.join();
  const Json prefs = ok("get_right_panel_prefs");
  // Checks the size and not the order, because which thread adds its id first is not fixed.
  ASSERT_EQ(prefs["hidden_sections"].size(), 2u) << prefs.dump();
  EXPECT_EQ(ok("get_sidebar_width"), 333);
}

}  // namespace
}  // namespace tovel::testing
