// The key map's vocabulary: the registry of commands the front end can run from a chord, the
// palette, the slash menu or the accessory bar, and the binding table of default chords and of the
// chords the editor keeps for itself. Both are constant data in a fixed order; a row's position
// (from 1) orders commands in listings and breaks the last tie between bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovel::keymap {

enum class KeymapSurface : std::uint8_t { Slash, Accessory, Palette };
enum class KeymapGroup : std::uint8_t {
  Formatting,
  Blocks,
  Tasks,
  Dates,
  Insert,
  History,
  Structure,
  Application,
  Workspace,
};
inline constexpr std::size_t kGroupCount = 9;

enum class KeymapPhase : std::uint8_t {
  SelectionMatrix,
  Chord,
  BlockSelect,
  TableAtom,
  AutoPair,
  StructuralKey,
  GlobalBubble,
  None,
};

// Where chords act. The numeric order matters: bindings sort by context, descending.
enum class KeymapContext : std::uint8_t { Global, Workspace, Editor, FileTree, TasksList };

struct KeymapCommand {
  std::string_view id;
  std::string_view title;
  std::string_view icon;
  std::vector<std::string_view> keywords;
  std::vector<KeymapSurface> surfaces;
  std::vector<std::string_view> aliases;
  KeymapGroup group;
  bool deprecated = false;
  bool hidden = false;
};

// Row kinds: a command's own chords, the editor's fixed chords (refused to every binding that could
// meet them), and editor chords carried for the front end only.
inline constexpr std::uint8_t kCommandRow = 0;
inline constexpr std::uint8_t kFixedRow = 1;

struct KeymapRow {
  std::optional<std::string_view> command;
  std::vector<std::string_view> chords;
  KeymapPhase phase;
  KeymapContext context;
  std::uint8_t kind;
  std::uint8_t mark;
  std::uint8_t order;
};

// The 105 commands in registry order.
std::span<const KeymapCommand> registry();
// The 119 rows in row order.
std::span<const KeymapRow> binding_table();

// The command whose id is `text`, else the first whose aliases hold it; byte-exact.
const KeymapCommand* lookup_command(std::string_view text);

struct RowRef {
  const KeymapRow* row;
  std::size_t position;  // from 1
};
// The first row binding the command id, or nothing.
std::optional<RowRef> binding_row(std::string_view command_id);

std::string_view surface_name(KeymapSurface surface);
std::string_view group_key(KeymapGroup group);
std::string_view group_title(KeymapGroup group);
std::string_view phase_name(KeymapPhase phase);
std::string_view context_name(KeymapContext context);

// Equal contexts, or either of them global or workspace.
bool contexts_overlap(KeymapContext a, KeymapContext b);

}  // namespace tovel::keymap
