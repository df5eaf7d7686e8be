// Resolution of the user's entries: overrides, held entries and issues; eligibility; the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/keymap/resolve.hpp"

namespace tovel::keymap {
namespace {

using V = KeybindingValue;

// Shortens the nested rows of the tables below; the items are taken by value and moved on.
V arr(std::vector<V> items) { return V::array(std::move(items)); }

// "key[index] kind" with the chord error's kind and token when present.
std::vector<std::string> issue_texts(const KeymapResolution& r) {
  // Flattens the issues to text so that a row can list them as plain strings and a failure prints
  // readably. Their order is kept.
  std::vector<std::string> out;
  for (const auto& i : r.issues) {
    std::string text = i.key;
    // The index counts from 0 and is there only for an element of an array; a plain string value
    // gives the bare key.
    if (i.index) text += "[" + std::to_string(*i.index) + "]";
    text += " " + std::string(issue_kind_name(i.kind));
    // The space before the token is written even when the token is empty, so the expected text for
    // an empty chord ends in a blank: `unparseable_chord empty `.
    if (i.chord_error) text += " " + std::string(chord_error_kind_name(i.chord_error->kind)) + " " + i.chord_error->token;
    out.push_back(text);
  }
  return out;
}

// "command (key): sequence, sequence".
std::vector<std::string> override_texts(const KeymapResolution& r) {
  // The command and the key are both printed because they differ for an alias: `app.palette
  // (app.search): mod+shift+k`.
  std::vector<std::string> out;
  for (const auto& o : r.overrides) {
    std::string text = o.command + " (" + o.key + "):";
    // An override without sequences adds nothing after the colon, so `app.palette (app.palette):`
    // means that all chords were removed.
    for (std::size_t i = 0; i < o.sequences.size(); ++i) text += (i ? ", " : " ") + format_chord(o.sequences[i]);
    out.push_back(text);
  }
  return out;
}

// Feeds lists of entries to the resolver and compares everything it reports. An entry can yield an
// override, issues, or both at once, as when some elements of an array are good and others are
// refused.
TEST(KeymapResolution, EntriesBecomeOverridesHeldEntriesAndIssues) {
  struct Case {
    std::string name;
    std::vector<KeybindingEntry> entries;
    std::vector<std::string> overrides;
    std::vector<std::string> issues;
    // The number of sequences that took effect, not of overrides: an override that removes all
    // chords adds 0, and one with two sequences adds 2.
    std::size_t applied;
  };
  // An empty array and an array with every element refused end differently: the first gives an
  // override with no chords, the second gives none, so the defaults stay. Duplicates are found by
  // comparing parsed sequences. With `mod+[backslash]`, `mod+backslash` and `MOD+[Backslash]`, the
  // first two differ and are kept, while the third parses to the same value as the first and is
  // reported at index 2.
  const std::vector<Case> cases = {
      {"no entries", {}, {}, {}, 0},
      {"an empty string removes every chord", {{"app.palette", V::str("")}}, {"app.palette (app.palette):"}, {}, 0},
      {"a blank string too", {{"app.palette", V::str(" \t")}}, {"app.palette (app.palette):"}, {}, 0},
      {"an empty array too", {{"app.palette", arr({})}}, {"app.palette (app.palette):"}, {}, 0},
      {"an alias keeps its key", {{"app.search", V::str("mod+shift+k")}}, {"app.palette (app.search): mod+shift+k"}, {}, 1},
      {"ctrl+b replaces mod+b", {{"inline.bold", V::str("ctrl+b")}}, {"inline.bold (inline.bold): ctrl+b"}, {}, 1},
      {"a fixed chord is reserved", {{"editor.find", V::str("ctrl+c")}}, {}, {"editor.find reserved_chord"}, 0},
      {"a bare key is ineligible in the editor", {{"editor.find", V::str("f")}}, {}, {"editor.find ineligible_chord"}, 0},
      {"a bare key applies in the task list",
       {{"tasks.cycleState", V::str("x")}},
       {"tasks.cycleState (tasks.cycleState): x"},
       {},
       1},
      {"tab is reserved even in the task list", {{"tasks.next", V::str("tab")}}, {}, {"tasks.next reserved_chord"}, 0},
      {"escape is not reserved there",
       {{"tasks.previous", V::str("escape")}},
       {"tasks.previous (tasks.previous): escape"},
       {},
       1},
      {"shift alone is no modifier", {{"app.newNote", V::str("shift+n")}}, {}, {"app.newNote ineligible_chord"}, 0},
      {"an F-key needs none", {{"app.newNote", V::str("f4")}}, {"app.newNote (app.newNote): f4"}, {}, 1},
      {"shape issues come first, then duplicates",
       {{"app.newNote", arr({V::str("mod+n"), V::str("mod+n"), V::other()})}},
       {"app.newNote (app.newNote): mod+n"},
       {"app.newNote[2] wrong_element_shape", "app.newNote[1] duplicate_element"},
       1},
      {"a sequence is kept and reported",
       {{"app.newNote", V::str("mod+k mod+n")}},
       {"app.newNote (app.newNote): mod+k mod+n"},
       {"app.newNote sequence_not_dispatched"},
       1},
      {"a key with a colon is held", {{"editor:bold", V::str("mod+b")}}, {}, {"editor:bold id_separator_reserved"}, 0},
      {"tables", {{"windows", V::table()}, {"app", V::table()}}, {}, {"windows platform_table_reserved", "app inline_table_reserved"}, 0},
      {"a table under a command id", {{"app.newNote", V::table()}}, {}, {"app.newNote inline_table_reserved"}, 0},
      {"a boolean", {{"app.newNote", V::other()}}, {}, {"app.newNote wrong_value_shape"}, 0},
      {"no row", {{"keyboard.dismiss", V::str("mod+d")}}, {}, {"keyboard.dismiss not_bindable"}, 0},
      {"no command", {{"foo.bar", V::str("mod+x")}}, {}, {"foo.bar unknown_command"}, 0},
      {"every element refused keeps the defaults", {{"app.newNote", arr({V::str("ctrl+c")})}}, {}, {"app.newNote[0] reserved_chord"}, 0},
      {"an array of non-strings keeps the defaults", {{"app.newNote", arr({V::other(), V::table()})}}, {},
       {"app.newNote[0] wrong_element_shape", "app.newNote[1] wrong_element_shape"}, 0},
      {"parse errors carry the chord error; bracketed keys their own kind",
       {{"app.newNote", arr({V::str("cmd+k"), V::str("[enter]"), V::str(""), V::str("mod+shift+1"), V::str("mod+m")})}},
       {"app.newNote (app.newNote): mod+m"},
       {"app.newNote[0] unparseable_chord unknown_modifier cmd", "app.newNote[1] scan_code_reserved",
        "app.newNote[2] unparseable_chord empty ", "app.newNote[3] unparseable_chord shift_not_composable "},
       1},
      {"equal sequences, not merely meeting ones, are duplicates",
       {{"split.right", arr({V::str("mod+[backslash]"), V::str("mod+backslash"), V::str("MOD+[Backslash]")})}},
       {"split.right (split.right): mod+[backslash], mod+backslash"},
       {"split.right[2] duplicate_element"},
       2},
      {"entries stay in file order",
       {{"app.newNote", V::str("mod+k")}, {"app.search", arr({})}, {"x.y", V::str("")}},
       {"app.newNote (app.newNote): mod+k", "app.palette (app.search):"},
       {"x.y unknown_command"},
       1},
  };
  for (const auto& c : cases) {
    // Names the row by its sentence, since the entries themselves do not print.
    SCOPED_TRACE(c.name);
    const KeymapResolution r = resolve_keymap(c.entries);
    EXPECT_EQ(override_texts(r), c.overrides);
    EXPECT_EQ(issue_texts(r), c.issues);
    EXPECT_EQ(applied_count(r), c.applied);
  }
}

// A key with a colon is refused as a binding, but its strings are kept, each paired with its
// label.
TEST(KeymapResolution, KeysWithAColonAreHeldWithTheirStrings) {
  const KeymapResolution r = resolve_keymap({{"editor:bold", arr({V::str("mod+b"), V::other(), V::str("nonsense+")})},
                                             {"a:b", V::other()}});
  // Stops before the indexing below if the number of held entries is off.
  ASSERT_EQ(r.held.size(), 2u);
  EXPECT_EQ(r.held[0].key, "editor:bold");
  // The element that is not a string is dropped, so two pairs remain from three elements. Text
  // that does not parse is its own label, as `nonsense+` shows.
  EXPECT_EQ(r.held[0].chords,
            (std::vector<std::pair<std::string, std::string>>{{"mod+b", "Ctrl+B"}, {"nonsense+", "nonsense+"}}));
  EXPECT_FALSE(r.held[0].title);
  // A value without strings is still held, with an empty list.
  EXPECT_TRUE(r.held[1].chords.empty());
  EXPECT_TRUE(r.overrides.empty());
}

// Judges a sequence in a context, apart from any entry. The three outcomes keep two refusals
// distinct: Reserved for a chord that is already taken, Ineligible for one that lacks a needed
// modifier.
TEST(KeymapResolution, Eligibility) {
  struct Case {
    std::string chord;
    KeymapContext context;
    Eligibility expected;
  };
  using C = KeymapContext;
  // Reserved chords are matched by platform reading, so `ctrl+c` and `meta+x` fall to the fixed
  // `mod+c` and `mod+x`, while `ctrl+meta+c` is no reading of either. Reservation also reaches
  // past the editor for some chords: `tab` is refused in the task list, yet `up` and `escape` are
  // allowed there. An extra modifier makes a different stroke, so `(` is taken and `alt+(` is
  // free.
  const std::vector<Case> cases = {
      {"mod+k", C::Global, Eligibility::Eligible},
      {"ctrl+c", C::Global, Eligibility::Reserved},
      {"meta+x", C::Workspace, Eligibility::Reserved},  // mod+x is the editor's, and mod may be meta
      {"ctrl+meta+c", C::Global, Eligibility::Eligible},
      {"escape", C::Editor, Eligibility::Reserved},
      {"escape", C::TasksList, Eligibility::Eligible},
      {"escape", C::FileTree, Eligibility::Eligible},
      {"tab", C::TasksList, Eligibility::Reserved},
      {"shift+tab", C::FileTree, Eligibility::Reserved},
      {"up", C::TasksList, Eligibility::Eligible},
      {"shift+home", C::Editor, Eligibility::Ineligible},
      {"(", C::Editor, Eligibility::Reserved},
      {"alt+(", C::Editor, Eligibility::Eligible},
      {"alt+up", C::Global, Eligibility::Reserved},
      {"mod+alt+up", C::Global, Eligibility::Eligible},  // its row is of kind 3, which refuses nothing
      {"mod+u", C::Editor, Eligibility::Eligible},        // kind 2 likewise
      {"f2", C::Editor, Eligibility::Eligible},
      {"shift+f10", C::Workspace, Eligibility::Eligible},
      {"k", C::Editor, Eligibility::Ineligible},
      {"k", C::TasksList, Eligibility::Eligible},
      {"mod+k ctrl+c", C::Global, Eligibility::Reserved},  // every stroke is checked
      {"mod+k x", C::Global, Eligibility::Eligible},       // only the first needs a modifier
      {"x mod+k", C::Global, Eligibility::Ineligible},
  };
  for (const auto& c : cases) {
    auto sequence = parse_chord(c.chord);
    // A chord that does not parse has no eligibility to check, so a bad row ends the test here.
    ASSERT_TRUE(sequence) << c.chord;
    EXPECT_EQ(check_chord_eligibility(*sequence, c.context), c.expected)
        << c.chord << " in " << context_name(c.context);
  }
}

// Checks the flattened list of defaults, one binding for each chord, and the order it is given in.
TEST(KeymapResolution, DefaultBindingsInBindingOrder) {
  const auto bindings = default_bindings();
  ASSERT_EQ(bindings.size(), 48u);
  // Starts at 1 so that each binding has a neighbour before it; if every adjacent pair is in
  // order, so is the whole list.
  for (std::size_t i = 1; i < bindings.size(); ++i) {
    const auto& a = bindings[i - 1];
    const auto& b = bindings[i];
    // Contexts run from the highest enum value down and rows upward within a context, so
    // reordering the enum would reorder the bindings. Rows may be equal, because the chords of one
    // command share a row.
    EXPECT_TRUE(a.context > b.context || (a.context == b.context && a.row <= b.row)) << i;
    EXPECT_EQ(b.source, BindingSource::Default);
  }
  // The task list comes first, the global context last; a command's chords stay in written order.
  EXPECT_EQ(bindings.front().command, "tasks.next");
  EXPECT_EQ(format_chord(bindings.front().sequence), "j");
  // The second chord of the same command follows at once.
  EXPECT_EQ(format_chord(bindings[1].sequence), "down");
  EXPECT_EQ(bindings.back().command, "editor.toggleFormattingBar");
  // Finds the first binding of the command, which is its first written chord.
  const auto palette = std::find_if(bindings.begin(), bindings.end(), [](const auto& b) { return b.command == "app.palette"; });
  // Guards the dereferences below, including the one at `palette + 1`.
  ASSERT_NE(palette, bindings.end());
  // Counted from 1, the same position that `binding_row` gives for this command.
  EXPECT_EQ(palette->row, 8u);
  EXPECT_EQ(palette->context, KeymapContext::Global);
  EXPECT_EQ(palette->phase, KeymapPhase::GlobalBubble);
  EXPECT_EQ(format_chord(palette->sequence), "mod+k");
  EXPECT_EQ(format_chord((palette + 1)->sequence), "mod+p");
}

}  // namespace
}  // namespace tovel::keymap
