/*
 * Reads the user's entries out of the held document and turns them into the key map in effect. The
 * module gate splits the entries into active and held; the active ones are resolved by the keymap
 * component, and `effective_bindings` lays the resulting overrides over the defaults.
 * `find_conflicts` must be given that sorted list, since it takes the earlier binding as the
 * winner. Apart from the two functions that take the `AppState`, the code works on its arguments
 * alone, and nothing is cached between calls.
 */
#include "features/keybindings/keybindings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kernel/log/log.hpp"

namespace tovel::keybindings {

namespace {

constexpr std::string_view kTarget = "tovel::keybindings";

using keymap::KeybindingValue;

bool is_standard_table(toml::Kind kind) {
  return kind == toml::Kind::Table || kind == toml::Kind::ImplicitTable || kind == toml::Kind::DottedTable;
}

// An unsupported item in an array is kept as `other` instead of being dropped, so later items keep
// their index. The array ["a", 7, "b"] gives a string, `other` and a string, with "b" still at
// index 2.
KeybindingValue from_value(const toml::Value& value) {
  switch (value.type()) {
    case toml::Value::Type::String: return KeybindingValue::str(*value.as_string());
    case toml::Value::Type::Array: {
      std::vector<KeybindingValue> items;
      for (const toml::Value& item : *value.as_array()) items.push_back(from_value(item));
      return KeybindingValue::array(std::move(items));
    }
    case toml::Value::Type::Table: return KeybindingValue::table();
    default: return KeybindingValue::other();
  }
}

}  // namespace

bool has_keybindings_table(const toml::Document& document) {
  return is_standard_table(document.kind({std::string(kSectionKey)}));
}

std::vector<keymap::KeybindingEntry> keybinding_entries(const toml::Document& document) {
  std::vector<keymap::KeybindingEntry> out;
  if (!has_keybindings_table(document)) return out;
  const std::string section(kSectionKey);
  for (const std::string& key : document.keys({section})) {
    const toml::Kind kind = document.kind({section, key});
    // Recorded without its contents, so that the key still reaches the resolver instead of
    // vanishing from the list.
    if (toml::is_table(kind) || kind == toml::Kind::ArrayOfTables) {
      out.push_back({key, KeybindingValue::table()});
      continue;
    }
    auto value = document.get({section, key});
    if (!value) continue;
    out.push_back({key, from_value(*value)});
  }
  return out;
}

// The lock is held just while the entries are built. Callers work on that snapshot afterwards, so
// an edit made in between does not show in it.
Result<std::vector<keymap::KeybindingEntry>> read_keybindings_section(AppState& state) {
  auto guard = state.lock_config();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return keybinding_entries(**guard);
}

// A switched-off command can end up on both sides. If it has default chords and a user entry, the
// user's entry goes to `held` and an empty one goes to `active`, which leaves the command with no
// chords while what the user wrote can still be shown.
ModuleGate apply_module_gate(const std::vector<keymap::KeybindingEntry>& entries, const ModulesConfig& modules) {
  ModuleGate out;
  for (const auto& entry : entries) {
    if (module_allows_command(modules, entry.key)) {
      out.active.push_back(entry);
      continue;
    }
    std::optional<std::string> title;
    if (const auto* command = keymap::lookup_command(entry.key)) title = std::string(command->title);
    out.held.push_back({entry.key, keymap::held_chords(entry.value), std::move(title)});
  }
  // Goes through the table rather than the entries, because a switched-off command must lose its
  // defaults even if the user never wrote anything for it. Rows without chords have nothing to
  // lose.
  for (const keymap::KeymapRow& row : keymap::binding_table()) {
    if (row.kind != keymap::kCommandRow || !row.command || row.chords.empty()) continue;
    if (module_allows_command(modules, *row.command)) continue;
    out.active.push_back({std::string(*row.command), KeybindingValue::array({})});
  }
  return out;
}

// An override replaces the command's bindings, it does not add to them: defaults A and B with an
// override of C leave C alone, and an override with no sequences leaves nothing. If a command is
// overridden twice, the later override wins.
std::vector<keymap::EffectiveBinding> effective_bindings(const std::vector<keymap::KeymapOverride>& overrides) {
  auto bindings = keymap::default_bindings();
  for (const auto& o : overrides) {
    std::erase_if(bindings, [&](const keymap::EffectiveBinding& b) { return b.command == o.command; });
    const auto row = keymap::binding_row(o.command);
    if (!row) continue;  // resolution only overrides commands that have a row
    for (const auto& sequence : o.sequences)
      bindings.push_back(keymap::make_binding(*row, sequence, keymap::BindingSource::User));
  }
  // User bindings were appended at the end, so the order must be restored before anyone reads a
  // winner from it.
  keymap::sort_bindings(bindings);
  return bindings;
}

// Looks at first strokes only, so a single stroke and a longer sequence that starts with it can
// conflict. The outer loop makes the earliest binding the first claimant.
std::vector<KeymapConflict> find_conflicts(const std::vector<keymap::EffectiveBinding>& bindings) {
  std::vector<KeymapConflict> out;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    // Must precede `front()`, which is undefined on an empty sequence.
    if (b.sequence.empty()) continue;
    const keymap::Chord& c = b.sequence.front();
    // Without this, a stroke shared by three bindings could be reported a second time, starting
    // from its second claimant.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const KeymapConflict& k) { return keymap::chords_collide(c, k.chord); });
    if (seen) continue;
    std::vector<keymap::EffectiveBinding> claimants{b};
    bool other_command = false;
    for (std::size_t j = i + 1; j < bindings.size(); ++j) {
      const auto& later = bindings[j];
      if (later.sequence.empty() || !keymap::chords_collide(later.sequence.front(), c)) continue;
      if (!keymap::contexts_overlap(later.context, b.context)) continue;
      // Bindings of the same command are collected too. Claimants X, X and Y make one conflict
      // with three claimants, while X and X alone make none.
      claimants.push_back(later);
      if (later.command != b.command) other_command = true;
    }
    // A command bound twice to the same stroke is no conflict by itself.
    if (other_command) out.push_back({c, std::move(claimants)});
  }
  return out;
}

// A section that cannot be read is logged and start-up goes on.
void load_keybindings_at_startup(AppState& state) {
  auto entries = read_keybindings_section(state);
  if (!entries) {
    log::warn(kTarget, "failed to read the [keybindings] section", {{"error", entries.error().message()}});
    return;
  }
  const ModulesConfig modules = modules_config_or_default(state);
  const ModuleGate gate = apply_module_gate(*entries, modules);
  const keymap::KeymapResolution resolution = keymap::resolve_keymap(gate.active);
  const std::size_t applied = keymap::applied_count(resolution);
  const std::size_t issues = resolution.issues.size();
  // Adds both kinds of held entries; the sum goes into the log fields, not the message text.
  const std::size_t held = gate.held.size() + resolution.held.size();
  log::info(kTarget, fmt::format("keybindings: applied {} bindings, {} issues", applied, issues),
            {{"applied", applied}, {"issues", issues}, {"held", held}});
}

}  // namespace tovel::keybindings
