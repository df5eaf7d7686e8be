/*
 * Checks configured keybinding entries against the command registry and binding table, and builds
 * the sorted list of default bindings. An entry passes from key checks to command lookup, then
 * each chord is parsed and tested for eligibility, and what survives becomes an override. A
 * refusal is recorded as an issue and the walk goes on, so one bad entry or chord does not stop
 * the others. Overrides are returned apart from the defaults and are not merged with them here. No
 * state is kept between calls.
 */
#include "components/keymap/resolve.hpp"

#include <algorithm>
#include <array>

#include "components/unicode/unicode.hpp"

namespace tovel::keymap {

namespace {

bool is_broad(KeymapContext context) {
  return context == KeymapContext::Global || context == KeymapContext::Workspace;
}

// FileTree and TasksList are the two contexts left out, so a bare key can be bound there.
bool needs_modifier(KeymapContext context) { return is_broad(context) || context == KeymapContext::Editor; }

bool is_platform_key(std::string_view key) { return key == "windows" || key == "linux" || key == "macos"; }

// One chord string of an entry: the array position it came from, if any.
struct Element {
  // Empty when the entry's value is a single string, so an issue then refers to the entry as a
  // whole.
  std::optional<std::size_t> index;
  std::string text;
};

void add_issue(KeymapResolution& out, const std::string& key, std::optional<std::size_t> index, KeymapIssueKind kind,
               std::optional<ChordError> error = std::nullopt) {
  out.issues.push_back({key, index, kind, std::move(error)});
}

}  // namespace

// The enumerator's number indexes the array, so the names must stay in the enum's order and grow
// with it.
std::string_view issue_kind_name(KeymapIssueKind kind) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "unknown_command",     "not_bindable",       "id_separator_reserved", "unparseable_chord",
      "ineligible_chord",    "reserved_chord",     "scan_code_reserved",    "duplicate_element",
      "wrong_value_shape",   "wrong_element_shape", "sequence_not_dispatched", "inline_table_reserved",
      "platform_table_reserved"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view binding_source_name(BindingSource source) {
  return source == BindingSource::User ? "user" : "default";
}

// Every stroke of a sequence is held against the fixed rows, so a reserved chord is refused even
// as a second stroke. Reserved is decided first and wins over Ineligible.
Eligibility check_chord_eligibility(const ChordSequence& sequence, KeymapContext context) {
  for (const Chord& stroke : sequence) {
    for (const KeymapRow& row : binding_table()) {
      if (row.kind != kFixedRow) continue;
      for (std::string_view text : row.chords) {
        // Tab moves focus everywhere, so it is refused whatever the context.
        const bool considered = context == row.context || is_broad(context) || text == "tab" || text == "shift+tab";
        if (!considered) continue;
        auto fixed = parse_stroke(text);
        if (fixed && chords_collide(*fixed, stroke)) return Eligibility::Reserved;
      }
    }
  }
  // Only the first stroke needs a modifier or a function key. Shift does not count: a letter with
  // shift alone is Ineligible in Editor but passes in TasksList.
  if (needs_modifier(context) && !sequence.empty()) {
    const Chord& first = sequence.front();
    const bool function_key = first.key.form == ChordKey::Form::Named && first.key.named == NamedKey::Function;
    if (!(first.mod || first.ctrl || first.alt || first.meta || function_key)) return Eligibility::Ineligible;
  }
  return Eligibility::Eligible;
}

// Collects the string chords of a value with their display labels, without parsing or checking
// them here. Non-string items are skipped, and a value that is neither string nor array gives an
// empty list.
std::vector<std::pair<std::string, std::string>> held_chords(const KeybindingValue& value) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& text) { out.emplace_back(text, shown_label(text)); };
  if (value.kind == KeybindingValue::Kind::Str) add(value.text);
  if (value.kind == KeybindingValue::Kind::Array) {
    for (const KeybindingValue& item : value.items)
      if (item.kind == KeybindingValue::Kind::Str) add(item.text);
  }
  return out;
}

KeymapResolution resolve_keymap(const std::vector<KeybindingEntry>& entries) {
  KeymapResolution out;
  for (const KeybindingEntry& entry : entries) {
    const std::string& key = entry.key;
    const KeybindingValue& value = entry.value;
    if (value.kind == KeybindingValue::Kind::Table) {
      add_issue(out, key, std::nullopt,
                is_platform_key(key) ? KeymapIssueKind::PlatformTableReserved : KeymapIssueKind::InlineTableReserved);
      continue;
    }
    // Tested before the lookup, so such a key is reported as reserved rather than as an unknown
    // command, and its chords are kept in held.
    if (key.find(':') != std::string::npos) {
      add_issue(out, key, std::nullopt, KeymapIssueKind::IdSeparatorReserved);
      out.held.push_back({key, held_chords(value), std::nullopt});
      continue;
    }
    const KeymapCommand* command = lookup_command(key);
    if (!command) {
      add_issue(out, key, std::nullopt, KeymapIssueKind::UnknownCommand);
      continue;
    }
    // Looked up by the command's own id, because the key may be an alias and rows are bound by id.
    const auto row = binding_row(command->id);
    if (!row || row->row->kind != kCommandRow) {
      add_issue(out, key, std::nullopt, KeymapIssueKind::NotBindable);
      continue;
    }

    // Gather the elements; shape issues are recorded before any element is parsed.
    std::vector<Element> elements;
    // Set for a blank string or an empty array, the two ways to ask for no chords. An array
    // holding a blank string does not count; that string goes on to the parser.
    bool no_items = false;
    switch (value.kind) {
      case KeybindingValue::Kind::Str:
        if (unicode::trim_white_space(value.text).empty()) {
          no_items = true;
        } else {
          elements.push_back({std::nullopt, value.text});
        }
        break;
      case KeybindingValue::Kind::Array:
        no_items = value.items.empty();
        for (std::size_t j = 0; j < value.items.size(); ++j) {
          if (value.items[j].kind == KeybindingValue::Kind::Str) {
            elements.push_back({j, value.items[j].text});
          } else {
            add_issue(out, key, j, KeymapIssueKind::WrongElementShape);
          }
        }
        break;
      case KeybindingValue::Kind::Other:
      case KeybindingValue::Kind::Table:
        add_issue(out, key, std::nullopt, KeymapIssueKind::WrongValueShape);
        // Continues the loop over entries, not the switch, so no override is made.
        continue;
    }

    std::vector<ChordSequence> accepted;
    for (const Element& element : elements) {
      auto sequence = parse_chord(element.text);
      if (!sequence) {
        if (sequence.error().kind == ChordError::Kind::ScanCodeReserved) {
          add_issue(out, key, element.index, KeymapIssueKind::ScanCodeReserved);
        } else {
          add_issue(out, key, element.index, KeymapIssueKind::UnparseableChord, sequence.error());
        }
        continue;
      }
      const Eligibility eligibility = check_chord_eligibility(*sequence, row->row->context);
      if (eligibility == Eligibility::Reserved) {
        add_issue(out, key, element.index, KeymapIssueKind::ReservedChord);
        continue;
      }
      if (eligibility == Eligibility::Ineligible) {
        add_issue(out, key, element.index, KeymapIssueKind::IneligibleChord);
        continue;
      }
      // Informational only: the sequence stays in the running and can still be accepted.
      if (sequence->size() > 1) add_issue(out, key, element.index, KeymapIssueKind::SequenceNotDispatched);
      // Compares parsed sequences, so two spellings that parse alike are duplicates. The first is
      // kept, and the check covers this entry alone.
      if (std::find(accepted.begin(), accepted.end(), *sequence) != accepted.end()) {
        add_issue(out, key, element.index, KeymapIssueKind::DuplicateElement);
        continue;
      }
      accepted.push_back(std::move(*sequence));
    }
    // An empty value removes the command's chords; a value whose every element was refused
    // (including an array holding only non-strings) leaves the defaults alone.
    if (no_items || !accepted.empty()) {
      // Stores the canonical id beside the key as written. An id and its alias used in two entries
      // give two overrides, in entry order.
      out.overrides.push_back({std::string(command->id), key, std::move(accepted)});
    }
  }
  return out;
}

// User bindings come first, then higher context, lower order and lower row. A user binding in
// Global thus precedes a default in TasksList, though TasksList is the higher context. The stable
// sort keeps chords of one row in their listed order.
void sort_bindings(std::vector<EffectiveBinding>& bindings) {
  std::stable_sort(bindings.begin(), bindings.end(), [](const EffectiveBinding& a, const EffectiveBinding& b) {
    if (a.source != b.source) return a.source == BindingSource::User;
    if (a.context != b.context) return a.context > b.context;
    if (a.order != b.order) return a.order < b.order;
    return a.row < b.row;
  });
}

// The row must name a command, since the optional is dereferenced unchecked.
EffectiveBinding make_binding(const RowRef& row, ChordSequence sequence, BindingSource source) {
  return {std::move(sequence), *row.row->command, row.position, row.row->order, source,
          row.row->mark,       row.row->context,  row.row->phase};
}

std::vector<EffectiveBinding> default_bindings() {
  std::vector<EffectiveBinding> out;
  const auto table = binding_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const KeymapRow& row = table[i];
    if (row.kind != kCommandRow || !row.command) continue;
    for (std::string_view text : row.chords) {
      auto sequence = parse_chord(text);
      // Positions count from 1, so table index 0 becomes row 1. A chord that does not parse is
      // left out.
      if (sequence) out.push_back(make_binding(RowRef{&row, i + 1}, std::move(*sequence), BindingSource::Default));
    }
  }
  sort_bindings(out);
  return out;
}

// Counts accepted sequences, not overrides: one override with two chords and one that removes its
// chords give 2.
std::size_t applied_count(const KeymapResolution& resolution) {
  std::size_t n = 0;
  for (const KeymapOverride& o : resolution.overrides) n += o.sequences.size();
  return n;
}

}  // namespace tovel::keymap
