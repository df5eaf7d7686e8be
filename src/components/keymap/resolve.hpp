// Resolution of the user's key binding entries against the binding table: which entries take
// effect (overrides), which are held back, and what is wrong with each (issues). Nothing here
// fails; every problem becomes an issue and the rest still applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/keymap/chord.hpp"
#include "components/keymap/registry.hpp"

namespace tovel::keymap {

// One value of the section as read: a string, an array of values, a table (standard, inline or an
// array of tables) or anything else (a number, a boolean, a date-time).
struct KeybindingValue {
  enum class Kind : std::uint8_t { Str, Array, Table, Other };
  Kind kind = Kind::Other;
  std::string text;                     // Str
  std::vector<KeybindingValue> items;   // Array

  static KeybindingValue str(std::string text) { return {Kind::Str, std::move(text), {}}; }
  static KeybindingValue array(std::vector<KeybindingValue> items) { return {Kind::Array, {}, std::move(items)}; }
  static KeybindingValue table() { return {Kind::Table, {}, {}}; }
  static KeybindingValue other() { return {Kind::Other, {}, {}}; }
  friend bool operator==(const KeybindingValue&, const KeybindingValue&) = default;
};

// One entry of the section, in file order, its key exactly as written.
struct KeybindingEntry {
  std::string key;
  KeybindingValue value;
  friend bool operator==(const KeybindingEntry&, const KeybindingEntry&) = default;
};

// An entry that takes effect; no sequences removes every chord of the command.
struct KeymapOverride {
  std::string command;  // the registry id, after aliases
  std::string key;      // as written
  std::vector<ChordSequence> sequences;
};

// An entry kept back and reported, never applied.
struct HeldEntry {
  std::string key;
  std::vector<std::pair<std::string, std::string>> chords;  // as written, and its label
  std::optional<std::string> title;
};

enum class KeymapIssueKind : std::uint8_t {
  UnknownCommand,
  NotBindable,
  IdSeparatorReserved,
  UnparseableChord,
  IneligibleChord,
  ReservedChord,
  ScanCodeReserved,
  DuplicateElement,
  WrongValueShape,
  WrongElementShape,
  SequenceNotDispatched,
  InlineTableReserved,
  PlatformTableReserved,
};
std::string_view issue_kind_name(KeymapIssueKind kind);

struct KeymapIssue {
  std::string key;
  std::optional<std::size_t> index;  // the element's position within an array value
  KeymapIssueKind kind;
  std::optional<ChordError> chord_error;  // exactly for unparseable_chord
};

struct KeymapResolution {
  std::vector<KeymapOverride> overrides;
  std::vector<HeldEntry> held;
  std::vector<KeymapIssue> issues;
};

enum class BindingSource : std::uint8_t { User, Default };
std::string_view binding_source_name(BindingSource source);

struct EffectiveBinding {
  ChordSequence sequence;
  std::string_view command;
  std::size_t row;  // position of the command's row, from 1
  std::uint8_t order;
  BindingSource source;
  std::uint8_t mark;
  KeymapContext context;
  KeymapPhase phase;
};

enum class Eligibility : std::uint8_t { Eligible, Reserved, Ineligible };

// Whether a sequence may be bound in a context: reserved when a stroke meets one of the editor's
// fixed chords, ineligible when the first stroke of a global, workspace or editor binding has no
// modifier other than shift and is no function key.
Eligibility check_chord_eligibility(const ChordSequence& sequence, KeymapContext context);

// The strings of a value (a string gives one, an array its string elements) with their labels.
std::vector<std::pair<std::string, std::string>> held_chords(const KeybindingValue& value);

KeymapResolution resolve_keymap(const std::vector<KeybindingEntry>& entries);

// Stable sort: user before default, context descending, order ascending, row ascending.
void sort_bindings(std::vector<EffectiveBinding>& bindings);

// A binding of the command's row with the given sequence.
EffectiveBinding make_binding(const RowRef& row, ChordSequence sequence, BindingSource source);

// The binding table's defaults, in binding order.
std::vector<EffectiveBinding> default_bindings();

// The sum of the overrides' sequence counts.
std::size_t applied_count(const KeymapResolution& resolution);

}  // namespace tovel::keymap
