// `get_keybindings` through the headless application: the listing of the defaults, the user's
// entries with their issues, conflicts and held entries, and the module gate.
#include <map>

#include "features/settings/support.hpp"

namespace tovel::testing {
namespace {

using KeybindingListing = SettingsTest;

// Every command object of the listing, by id.
std::map<std::string, Json> commands_by_id(const Json& listing) {
  // Keyed by id, so the listing order is lost and size() counts distinct commands.
  std::map<std::string, Json> out;
  for (const auto& group : listing["groups"])
    for (const auto& command : group["commands"]) out[command["command"].get<std::string>()] = command;
  return out;
}

// The field is chord for the stored spelling or label for the text shown; the order of the chords
// is kept.
std::vector<std::string> texts(const Json& chords, const char* field) {
  std::vector<std::string> out;
  for (const auto& c : chords) out.push_back(c[field].get<std::string>());
  return out;
}

TEST_F(KeybindingListing, WithoutTheSectionTheDefaultsAreListed) {
  write_config(kHandEdited);
  const Json listing = ok("get_keybindings");
  std::vector<std::string> fields;
  // The expected order is not alphabetical, so Json has to keep members as they were inserted; the
  // dump() comparisons in these tests need that too.
  for (const auto& [key, value] : listing.items()) fields.push_back(key);
  EXPECT_EQ(fields, (std::vector<std::string>{"groups", "fixed", "conflicts", "issues", "held", "deltas", "applied",
                                              "needsAttention"}));
  EXPECT_EQ(listing["applied"], 0);
  EXPECT_EQ(listing["needsAttention"], false);
  for (const char* empty : {"conflicts", "issues", "held", "deltas"}) EXPECT_EQ(listing[empty], Json::array()) << empty;

  std::vector<std::string> group_keys;
  // The totals run over every group. The 48 chords match the 48 default bindings that the keymap
  // test counts.
  std::size_t listed = 0;
  std::size_t chords = 0;
  for (const auto& group : listing["groups"]) {
    group_keys.push_back(group["key"]);
    listed += group["commands"].size();
    for (const auto& command : group["commands"]) chords += command["chords"].size();
  }
  EXPECT_EQ(group_keys, (std::vector<std::string>{"formatting", "blocks", "tasks", "dates", "insert", "history",
                                                  "structure", "application", "workspace"}));
  EXPECT_EQ(listed, 102u);
  EXPECT_EQ(chords, 48u);

  // Index 7 is the application group in the key order checked above.
  const Json& application = listing["groups"][7];
  EXPECT_EQ(application["title"], "Application");
  EXPECT_EQ(application["commands"].front()["command"], "slash.open");
  EXPECT_EQ(application["commands"][1]["command"], "app.palette");
  EXPECT_EQ(application["commands"].back()["command"], "editor.toggleFormattingBar");

  const auto commands = commands_by_id(listing);
  // This id takes no chord, as the setter's refusal in the write tests shows, and it is left out
  // of the listing.
  EXPECT_FALSE(commands.contains("keyboard.dismiss"));
  const Json& settings = commands.at("app.settings");
  // The comma is bound twice, by key code and by character, and both chords have the same label.
  // shownChords keeps the first of them, so the label appears once.
  EXPECT_EQ(settings.dump(),
            R"({"command":"app.settings","title":"Open settings","icon":"settings",)"
            R"("keywords":["settings","preferences","options","config"],"surfaces":["palette"],)"
            R"("chords":[{"chord":"mod+[comma]","label":"Ctrl+,"},{"chord":"mod+,","label":"Ctrl+,"}],)"
            R"("shownChords":[{"chord":"mod+[comma]","label":"Ctrl+,"}],"context":"global",)"
            R"("customized":false,"conflicted":false,"deprecated":false})");
  EXPECT_EQ(texts(commands.at("split.right")["shownChords"], "label"), (std::vector<std::string>{"Ctrl+\\"}));
  // history.redo keeps two shown chords because its labels differ, whereas split.right is reduced
  // to one.
  EXPECT_EQ(texts(commands.at("history.redo")["shownChords"], "chord"),
            (std::vector<std::string>{"mod+shift+z", "mod+y"}));
  EXPECT_EQ(texts(commands.at("tasks.next")["chords"], "label"), (std::vector<std::string>{"J", "Down"}));
  EXPECT_EQ(commands.at("tasks.next")["context"], "tasks-list");

  // Fixed rows carry a phase in place of a command id.
  ASSERT_EQ(listing["fixed"].size(), 12u);
  EXPECT_EQ(listing["fixed"][0].dump(),
            R"({"chords":[{"chord":"enter","label":"Enter"},{"chord":"shift+enter","label":"Shift+Enter"}],)"
            R"("phase":"structural-key","context":"editor"})");
  EXPECT_EQ(listing["fixed"][11].dump(),
            R"({"chords":[{"chord":"mod+c","label":"Ctrl+C"},{"chord":"mod+x","label":"Ctrl+X"}],)"
            R"("phase":"selection-matrix","context":"editor"})");
}

TEST_F(KeybindingListing, AUserBindingWinsTheConflictItMakes) {
  write_config("version = 1\n[keybindings]\n\"app.newNote\" = \"mod+k\"\n");
  const Json listing = ok("get_keybindings");
  EXPECT_EQ(listing["conflicts"].dump(),
            R"([{"chord":"mod+k","claimants":[)"
            R"({"command":"app.newNote","title":"New note","context":"global","source":"user","winner":true},)"
            R"({"command":"app.palette","title":"Search and run a command","context":"global","source":"default","winner":false}]}])");
  EXPECT_EQ(listing["applied"], 1);
  // A conflict alone sets needsAttention, even when the entry itself is valid.
  EXPECT_EQ(listing["needsAttention"], true);
  const auto commands = commands_by_id(listing);
  EXPECT_EQ(commands.at("app.newNote")["customized"], true);
  EXPECT_EQ(commands.at("app.newNote")["conflicted"], true);
  // The override replaces the default mod+n, so mod+k is the one chord left.
  EXPECT_EQ(texts(commands.at("app.newNote")["chords"], "chord"), (std::vector<std::string>{"mod+k"}));
  EXPECT_EQ(commands.at("app.palette")["customized"], false);
  EXPECT_EQ(commands.at("app.palette")["conflicted"], true);
  // The loser keeps its chords; the front end decides what to do with them.
  EXPECT_EQ(texts(commands.at("app.palette")["chords"], "chord"), (std::vector<std::string>{"mod+k", "mod+p"}));
  EXPECT_EQ(listing["deltas"].dump(), R"([{"key":"app.newNote","value":{"str":"mod+k"}}])");
}

TEST_F(KeybindingListing, IssuesHeldEntriesAndDeltasAreReported) {
  write_config(
      "version = 1\n"
      "[keybindings]\n"
      "\"app.palette\" = []\n"
      "\"app.newNote\" = [\"mod+n\", \"cmd+n\", 5]\n"
      "\"editor:bold\" = \"mod+b\"\n"
      "\"tab.new\" = 3\n"
      "\"split.down\" = { a = 1 }\n"
      "[keybindings.windows]\n"
      "\"app.newNote\" = \"ctrl+n\"\n");
  const Json listing = ok("get_keybindings");
  // Within one entry the wrong shapes come before the unparseable chords, so index 2 precedes
  // index 1. Indexes count from 0 in the array as written; null means that the issue concerns the
  // entry as a whole.
  EXPECT_EQ(listing["issues"].dump(),
            R"([{"key":"app.newNote","index":2,"kind":"wrong_element_shape","chordError":null},)"
            R"({"key":"app.newNote","index":1,"kind":"unparseable_chord","chordError":{"kind":"unknown_modifier","token":"cmd"}},)"
            R"({"key":"editor:bold","index":null,"kind":"id_separator_reserved","chordError":null},)"
            R"({"key":"tab.new","index":null,"kind":"wrong_value_shape","chordError":null},)"
            R"({"key":"split.down","index":null,"kind":"inline_table_reserved","chordError":null},)"
            R"({"key":"windows","index":null,"kind":"platform_table_reserved","chordError":null}])");
  // Of the faulty entries only this one is held, and its title is null because editor:bold is not
  // the id of a listed command.
  EXPECT_EQ(listing["held"].dump(), R"([{"key":"editor:bold","chords":[{"chord":"mod+b","label":"Ctrl+B"}],"title":null}])");
  // The deltas repeat the section in file order, faulty entries included. A value that is neither
  // a string nor an array is cut down to a tag: the 5 and the 3 become other, the tables become
  // table.
  EXPECT_EQ(listing["deltas"].dump(),
            R"([{"key":"app.palette","value":{"array":[]}},)"
            R"({"key":"app.newNote","value":{"array":[{"str":"mod+n"},{"str":"cmd+n"},"other"]}},)"
            R"({"key":"editor:bold","value":{"str":"mod+b"}},)"
            R"({"key":"tab.new","value":"other"},)"
            R"({"key":"split.down","value":"table"},)"
            R"({"key":"windows","value":"table"}])");
  EXPECT_EQ(listing["applied"], 1);  // mod+n; the palette's empty entry applies no chord
  EXPECT_EQ(listing["needsAttention"], true);
  const auto commands = commands_by_id(listing);
  // The empty array counts as a customization, though it leaves no chord.
  EXPECT_EQ(commands.at("app.palette")["chords"], Json::array());
  EXPECT_EQ(commands.at("app.palette")["customized"], true);
}

TEST_F(KeybindingListing, AnUnquotedDottedKeyIsATableUnderItsFirstSegment) {
  // TOML reads the unquoted dot as nesting: a table app with a key newNote. The entry is reported
  // under app and its mod+k never reaches app.newNote, hence no conflict with the palette.
  write_config("version = 1\n[keybindings]\napp.newNote = \"mod+k\"\n");
  const Json listing = ok("get_keybindings");
  EXPECT_EQ(listing["issues"].dump(), R"([{"key":"app","index":null,"kind":"inline_table_reserved","chordError":null}])");
  EXPECT_EQ(listing["deltas"].dump(), R"([{"key":"app","value":"table"}])");
  EXPECT_EQ(listing["conflicts"], Json::array());

  // An array of tables under a platform name gets the same issue as a plain table.
  write_config("version = 1\n[[keybindings.linux]]\n\"app.newNote\" = \"mod+k\"\n");
  EXPECT_EQ(ok("get_keybindings")["issues"].dump(),
            R"([{"key":"linux","index":null,"kind":"platform_table_reserved","chordError":null}])");
}

TEST_F(KeybindingListing, ASwitchedOffModuleTakesItsCommandsAndEntriesAway) {
  write_config("version = 1\n[modules]\njournal = false\n[keybindings]\n\"app.journal\" = \"mod+shift+j\"\n");
  const Json listing = ok("get_keybindings");
  const auto commands = commands_by_id(listing);
  EXPECT_FALSE(commands.contains("app.journal"));
  // The defaults list 102 commands, one of which is gone here.
  EXPECT_EQ(commands.size(), 101u);
  // mod+j must not turn up under another command once the journal is off.
  for (const auto& [id, command] : commands)
    for (const auto& chord : command["chords"]) EXPECT_NE(chord["chord"], "mod+j") << id;
  // The title is known here because the command exists and just its module is off; compare the
  // null title of editor:bold.
  EXPECT_EQ(listing["held"].dump(),
            R"([{"key":"app.journal","chords":[{"chord":"mod+shift+j","label":"Ctrl+Shift+J"}],"title":"Open the journal"}])");
  // The gate's empty entry is part of the deltas, where it comes last.
  EXPECT_EQ(listing["deltas"].back().dump(), R"({"key":"app.journal","value":{"array":[]}})");
  EXPECT_EQ(listing["issues"], Json::array());
  // An entry held for its module is neither an issue nor a cause for attention.
  EXPECT_EQ(listing["needsAttention"], false);
}

TEST_F(KeybindingListing, ASectionThatIsNotATableListsTheDefaults) {
  // An inline table does not count as the section either: its mod+k is ignored and app.newNote
  // keeps mod+n.
  for (const char* text : {"version = 1\nkeybindings = { \"app.newNote\" = \"mod+k\" }\n", "version = 1\nkeybindings = \"x\"\n"}) {
    write_config(text);
    const Json listing = ok("get_keybindings");
    EXPECT_EQ(listing["deltas"], Json::array()) << text;
    EXPECT_EQ(listing["conflicts"], Json::array()) << text;
    EXPECT_EQ(texts(commands_by_id(listing).at("app.newNote")["chords"], "chord"), (std::vector<std::string>{"mod+n"}));
  }
}

}  // namespace
}  // namespace tovel::testing
