// The key map's constant data: the registry, the binding table and their lookups.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "components/keymap/chord.hpp"
#include "components/keymap/registry.hpp"

namespace tovel::keymap {
namespace {

// Checks the two tables against each other: ids are unique, each command has at most one row, and
// every written chord parses. The totals are exact, so adding a command or a row means changing
// the numbers here.
TEST(KeymapRegistry, ShapeOfTheData) {
  const auto commands = registry();
  const auto rows = binding_table();
  // ASSERT, since the fixed boundary at 102 and the positions used in the other tests make sense
  // only for tables of this size.
  ASSERT_EQ(commands.size(), 105u);
  ASSERT_EQ(rows.size(), 119u);

  std::set<std::string_view> ids;
  for (const auto& c : commands) {
    // `insert` reports false for an id already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    EXPECT_FALSE(c.deprecated) << c.id;
    EXPECT_FALSE(c.hidden) << c.id;
  }

  std::set<std::string_view> bound;
  std::size_t rows_with_chords = 0;
  std::size_t chords = 0;
  // The index is needed as well as the row, because the kind of a row follows from its place: the
  // first 102 belong to commands and the remaining 17 to none.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // Positions are counted from 1, as in the tables of expected positions below, so the trace
    // shows the number a reader would look up.
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(row.order, 0);
    EXPECT_LE(row.mark, 3);
    if (i < 102) {
      // The id is dereferenced in the lines that follow, so a row without one has to stop the
      // test.
      ASSERT_TRUE(row.command);
      EXPECT_EQ(row.kind, kCommandRow);
      EXPECT_TRUE(ids.contains(*row.command));
      // A second set, apart from `ids`, catches a command with two rows and later tells which
      // commands have none.
      EXPECT_TRUE(bound.insert(*row.command).second) << "two rows for " << *row.command;
      if (!row.chords.empty()) ++rows_with_chords;
      // Counts the chords of command rows alone; those of the later rows are parsed below but stay
      // out of the total.
      chords += row.chords.size();
    } else {
      EXPECT_FALSE(row.command);
      EXPECT_GE(row.kind, 1);
      EXPECT_LE(row.kind, 3);
    }
    for (auto text : row.chords) EXPECT_TRUE(parse_chord(text)) << text;
  }
  EXPECT_EQ(rows_with_chords, 39u);
  // The same 48 is the number of default bindings that the resolution test expects, so the two
  // change together.
  EXPECT_EQ(chords, 48u);

  // Collected in registry order and compared as a vector, so the order of the three ids matters.
  // The count fits the sizes above: 105 commands less 102 command rows.
  std::vector<std::string_view> unbound;
  for (const auto& c : commands)
    if (!bound.contains(c.id)) unbound.push_back(c.id);
  EXPECT_EQ(unbound, (std::vector<std::string_view>{"bar.newListItem", "bar.newTaskItem", "keyboard.dismiss"}));
}

// Samples rows at both ends of the table and around the points where phase, context or kind
// changes, so a row inserted or moved by accident shifts the expected values.
TEST(KeymapRegistry, RowsCarryTheirPhaseContextKindAndMark) {
  struct Case {
    // Counted from 1, so position 103 is index 102, the first row without a command.
    std::size_t position;
    KeymapPhase phase;
    KeymapContext context;
    // Command rows have kind 0 and the rows after them 1 to 3.
    std::uint8_t kind;
    std::uint8_t mark;
  };
  const std::vector<Case> cases = {
      {1, KeymapPhase::Chord, KeymapContext::Editor, 0, 2},
      {5, KeymapPhase::Chord, KeymapContext::Editor, 0, 1},
      {6, KeymapPhase::Chord, KeymapContext::Editor, 0, 3},
      {8, KeymapPhase::GlobalBubble, KeymapContext::Global, 0, 0},
      {43, KeymapPhase::Chord, KeymapContext::Editor, 0, 3},
      {48, KeymapPhase::GlobalBubble, KeymapContext::Workspace, 0, 0},
      {65, KeymapPhase::GlobalBubble, KeymapContext::Global, 0, 0},
      {66, KeymapPhase::GlobalBubble, KeymapContext::Workspace, 0, 0},
      {94, KeymapPhase::None, KeymapContext::FileTree, 0, 0},
      {102, KeymapPhase::None, KeymapContext::TasksList, 0, 0},
      {103, KeymapPhase::Chord, KeymapContext::Editor, 2, 2},
      {104, KeymapPhase::StructuralKey, KeymapContext::Editor, 1, 2},
      {111, KeymapPhase::BlockSelect, KeymapContext::Editor, 1, 3},
      {112, KeymapPhase::None, KeymapContext::Editor, 3, 2},
      {113, KeymapPhase::TableAtom, KeymapContext::Editor, 1, 3},
      {114, KeymapPhase::AutoPair, KeymapContext::Editor, 1, 0},
      {116, KeymapPhase::SelectionMatrix, KeymapContext::Editor, 1, 3},
      {119, KeymapPhase::None, KeymapContext::Editor, 3, 0},
  };
  for (const auto& c : cases) {
    const auto& row = binding_table()[c.position - 1];
    SCOPED_TRACE(c.position);
    EXPECT_EQ(row.phase, c.phase);
    EXPECT_EQ(row.context, c.context);
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.mark, c.mark);
  }
}

// Gathers the chords of the fixed rows, which the resolver then refuses to user entries as
// reserved. A change to this list therefore changes which chords a user may bind.
TEST(KeymapRegistry, TheFixedChords) {
  std::vector<std::string_view> fixed;
  for (const auto& row : binding_table()) {
    // Other rows without a command are passed over; their chords are not reserved.
    if (row.kind != kFixedRow) continue;
    EXPECT_EQ(row.context, KeymapContext::Editor);
    // Appending keeps the row order and the order within a row, and the comparison below depends
    // on both.
    fixed.insert(fixed.end(), row.chords.begin(), row.chords.end());
  }
  EXPECT_EQ(fixed, (std::vector<std::string_view>{
                       "enter",      "shift+enter", "backspace", "shift+backspace", "delete",     "shift+delete",
                       "tab",        "shift+tab",   "alt+up",    "alt+down",        "ctrl+up",    "ctrl+down",
                       "alt+left",   "alt+right",   "up",        "down",            "left",       "right",
                       "shift+up",   "shift+down",  "escape",    "[",               "]",          "(",
                       ")",          "mod+a",       "mod+c",     "mod+x"}));
}

// An id must match byte for byte: other letter case or a leading space finds nothing. The one
// alias in the table, `app.search`, leads to the command `app.palette`.
TEST(KeymapRegistry, LookupsAreExactAndFollowTheAlias) {
  struct Case {
    std::string text;
    const char* command;  // null: nothing found
  };
  const std::vector<Case> cases = {
      {"app.palette", "app.palette"}, {"app.search", "app.palette"}, {"APP.SEARCH", nullptr},
      {"app.Search", nullptr},        {"App.palette", nullptr},      {" app.palette", nullptr},
      {"keyboard.dismiss", "keyboard.dismiss"}, {"tab.dockLeft", "tab.dockLeft"}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const KeymapCommand* found = lookup_command(c.text);
    if (c.command) {
      // Guards the dereference on the next line.
      ASSERT_NE(found, nullptr) << c.text;
      EXPECT_EQ(found->id, c.command);
    } else {
      EXPECT_EQ(found, nullptr) << c.text;
    }
  }
  EXPECT_EQ(lookup_command("app.palette")->title, "Search and run a command");

  // Three of these are commands without a row. The last is the alias: `lookup_command` follows it
  // and `binding_row` does not, so a caller holding an alias has to look up the command first and
  // use its id.
  for (auto id : {"bar.newListItem", "bar.newTaskItem", "keyboard.dismiss", "app.search"})
    EXPECT_FALSE(binding_row(id)) << id;
  const std::vector<std::pair<std::string_view, std::size_t>> positions = {
      {"inline.bold", 1}, {"app.palette", 8}, {"app.settings", 53}, {"split.right", 75}, {"tasks.openRowMenu", 102}};
  for (const auto& [id, position] : positions) {
    auto row = binding_row(id);
    ASSERT_TRUE(row) << id;
    // The position is the index plus 1, the same count as in the row samples above.
    EXPECT_EQ(row->position, position) << id;
    EXPECT_EQ(*row->row->command, id);
  }
  const auto settings = binding_row("app.settings");
  // Both spellings of the comma stay in the row, the bracketed one first, although the two strokes
  // meet.
  EXPECT_EQ(settings->row->chords, (std::vector<std::string_view>{"mod+[comma]", "mod+,"}));
}

// Walks the rows, not the registry, to show the order in which the block commands appear, then
// samples the name functions and the overlap of contexts.
TEST(KeymapRegistry, GroupsAndNames) {
  std::vector<std::string_view> blocks_in_row_order;
  for (const auto& row : binding_table()) {
    // Rows past the command rows have no id to dereference.
    if (!row.command) continue;
    // The pointer is used unchecked, which relies on every row's id being in the registry; the
    // shape test asserts that.
    if (lookup_command(*row.command)->group == KeymapGroup::Blocks) blocks_in_row_order.push_back(*row.command);
  }
  EXPECT_EQ(blocks_in_row_order,
            (std::vector<std::string_view>{"heading.1", "heading.2", "heading.3", "turn.task", "turn.bullet",
                                           "turn.code", "turn.quote", "turn.ordered", "turn.paragraph",
                                           "turn.callout", "turn.maths"}));
  // In the same group, but absent from the list above because it has no row.
  EXPECT_EQ(lookup_command("bar.newListItem")->group, KeymapGroup::Blocks);

  EXPECT_EQ(group_key(KeymapGroup::Formatting), "formatting");
  EXPECT_EQ(group_title(KeymapGroup::Workspace), "Workspace");
  EXPECT_EQ(surface_name(KeymapSurface::Accessory), "accessory");
  EXPECT_EQ(phase_name(KeymapPhase::SelectionMatrix), "selection-matrix");
  EXPECT_EQ(phase_name(KeymapPhase::None), "none");
  EXPECT_EQ(context_name(KeymapContext::TasksList), "tasks-list");
  // The surfaces are an ordered list, so the order is part of the expectation.
  EXPECT_EQ(lookup_command("task.scheduled")->surfaces,
            (std::vector<KeymapSurface>{KeymapSurface::Slash, KeymapSurface::Accessory, KeymapSurface::Palette}));

  // A context overlaps itself, and Global and Workspace overlap the narrower contexts tried here.
  // The editor and the task list are apart, so a chord can serve both without a clash.
  EXPECT_TRUE(contexts_overlap(KeymapContext::Editor, KeymapContext::Editor));
  EXPECT_TRUE(contexts_overlap(KeymapContext::TasksList, KeymapContext::Global));
  EXPECT_TRUE(contexts_overlap(KeymapContext::Workspace, KeymapContext::FileTree));
  EXPECT_FALSE(contexts_overlap(KeymapContext::Editor, KeymapContext::TasksList));
}

}  // namespace
}  // namespace tovel::keymap
