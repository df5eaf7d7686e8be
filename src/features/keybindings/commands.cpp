/*
 * Builds the JSON reply that lists the key map and registers the front end's key binding commands.
 * The listing is one pipeline: the section's entries pass the module gate, the active ones are
 * resolved into overrides, issues and held entries, the overrides are laid over the defaults, and
 * the result is searched for conflicts. The helpers ahead of it turn pieces of that outcome into
 * JSON and touch no state. The writing commands forward to the `keybindings` namespace and reply
 * with no value, so a caller sees their effect by asking for the listing again.
 */
#include "features/keybindings/commands.hpp"

#include <algorithm>

#include "components/keymap/chord.hpp"
#include "components/keymap/registry.hpp"
#include "components/keymap/resolve.hpp"
#include "features/keybindings/keybindings.hpp"
#include "features/keybindings/write.hpp"
#include "features/settings/modules.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel {

namespace keybindings {

namespace {

using keymap::ChordSequence;

Json chord_object(std::string chord, std::string label) {
  Json out = Json::object();
  out["chord"] = std::move(chord);
  out["label"] = std::move(label);
  return out;
}

Json sequence_object(const ChordSequence& sequence) {
  return chord_object(keymap::format_chord(sequence), keymap::shown_label(sequence));
}

// Serves the entries held by the resolver and those held by the module gate, so both look alike in
// the reply. The title is null when the entry carries none.
Json held_object(const keymap::HeldEntry& held) {
  Json chords = Json::array();
  for (const auto& [text, label] : held.chords) chords.push_back(chord_object(text, label));
  Json out = Json::object();
  out["key"] = held.key;
  out["chords"] = std::move(chords);
  out["title"] = held.title ? Json(*held.title) : Json(nullptr);
  return out;
}

// Strings and arrays keep their content, while a table or any other value shrinks to a bare word.
// An array holding the text "a" and the number 5 becomes {"array": [{"str": "a"}, "other"]}, so
// item positions match the file.
Json value_json(const keymap::KeybindingValue& value) {
  switch (value.kind) {
    case keymap::KeybindingValue::Kind::Str: return Json{{"str", value.text}};
    case keymap::KeybindingValue::Kind::Array: {
      Json items = Json::array();
      for (const auto& item : value.items) items.push_back(value_json(item));
      return Json{{"array", std::move(items)}};
    }
    case keymap::KeybindingValue::Kind::Table: return "table";
    case keymap::KeybindingValue::Kind::Other: break;
  }
  return "other";
}

// `index` and `chordError` are present in the reply even when they are null, so a reader can test
// their value alone. `token` differs: it is left out when the kind of chord error has none.
Json issue_object(const keymap::KeymapIssue& issue) {
  Json out = Json::object();
  out["key"] = issue.key;
  out["index"] = issue.index ? Json(*issue.index) : Json(nullptr);
  out["kind"] = std::string(keymap::issue_kind_name(issue.kind));
  if (issue.chord_error) {
    Json error = Json::object();
    error["kind"] = std::string(keymap::chord_error_kind_name(issue.chord_error->kind));
    if (keymap::chord_error_has_token(issue.chord_error->kind)) error["token"] = issue.chord_error->token;
    out["chordError"] = std::move(error);
  } else {
    out["chordError"] = nullptr;
  }
  return out;
}

// Depends on the claimants being in binding order, which `find_conflicts` takes over from the
// sorted bindings. A claimant whose command cannot be looked up gets an empty title rather than
// ending the listing.
Json conflict_object(const KeymapConflict& conflict) {
  Json claimants = Json::array();
  for (std::size_t i = 0; i < conflict.claimants.size(); ++i) {
    const auto& b = conflict.claimants[i];
    const auto* command = keymap::lookup_command(b.command);
    Json c = Json::object();
    c["command"] = std::string(b.command);
    c["title"] = command ? std::string(command->title) : std::string();
    c["context"] = std::string(keymap::context_name(b.context));
    c["source"] = std::string(keymap::binding_source_name(b.source));
    // Position alone decides the winner, so reordering the claimants would name another command.
    c["winner"] = i == 0;
    claimants.push_back(std::move(c));
  }
  Json out = Json::object();
  out["chord"] = keymap::format_stroke(conflict.chord);
  out["claimants"] = std::move(claimants);
  return out;
}

// Compares what the strokes mean on the running platform, not how they were written, so two
// differently written sequences can be equal here. A sequence never equals a longer one that
// begins with it.
bool same_on_this_platform(const ChordSequence& a, const ChordSequence& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (keymap::platform_reading(a[i]) != keymap::platform_reading(b[i])) return false;
  return true;
}

// `chords` has each binding of the command, `shownChords` leaves out those that read the same here
// as an earlier one. With two bindings that differ in writing but share one platform reading,
// `chords` has two items and `shownChords` one, the first in binding order.
Json command_object(const keymap::KeymapCommand& command, const keymap::KeymapRow& row,
                    const std::vector<keymap::EffectiveBinding>& bindings, bool customized, bool conflicted) {
  Json keywords = Json::array();
  for (auto k : command.keywords) keywords.push_back(std::string(k));
  Json surfaces = Json::array();
  for (auto s : command.surfaces) surfaces.push_back(std::string(keymap::surface_name(s)));
  Json chords = Json::array();
  Json shown = Json::array();
  // Points into `bindings`, which must not change while the loop runs; this avoids copying the
  // sequences.
  std::vector<const ChordSequence*> kept;
  for (const auto& b : bindings) {
    if (b.command != command.id) continue;
    chords.push_back(sequence_object(b.sequence));
    const bool repeat = std::any_of(kept.begin(), kept.end(),
                                    [&](const ChordSequence* earlier) { return same_on_this_platform(*earlier, b.sequence); });
    if (repeat) continue;
    kept.push_back(&b.sequence);
    shown.push_back(sequence_object(b.sequence));
  }
  Json out = Json::object();
  out["command"] = std::string(command.id);
  out["title"] = std::string(command.title);
  out["icon"] = std::string(command.icon);
  out["keywords"] = std::move(keywords);
  out["surfaces"] = std::move(surfaces);
  out["chords"] = std::move(chords);
  out["shownChords"] = std::move(shown);
  out["context"] = std::string(keymap::context_name(row.context));
  out["customized"] = customized;
  out["conflicted"] = conflicted;
  out["deprecated"] = command.deprecated;
  return out;
}

}  // namespace

// Fails only when the section cannot be read. What the resolver objects to is part of the reply as
// issues, so one bad entry does not cost the user the whole listing.
Result<Json> keybindings_listing(AppState& state) {
  const ModulesConfig modules = modules_config_or_default(state);
  auto entries = read_keybindings_section(state);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // The gate has to run before resolving: it adds empty entries for switched-off commands, and
  // these must become overrides to take the default chords away.
  const ModuleGate gate = apply_module_gate(*entries, modules);
  const keymap::KeymapResolution resolution = keymap::resolve_keymap(gate.active);
  const auto bindings = effective_bindings(resolution.overrides);
  const auto conflicts = find_conflicts(bindings);

  // Matches the override's command, not the key in the file, so an entry written under an alias
  // marks its command too. An entry that gave no override does not count as customized.
  auto customized = [&](std::string_view id) {
    return std::any_of(resolution.overrides.begin(), resolution.overrides.end(),
                       [&](const keymap::KeymapOverride& o) { return o.command == id; });
  };
  // True for the winner of a conflict as well as for the commands that lose the stroke.
  auto conflicted = [&](std::string_view id) {
    return std::any_of(conflicts.begin(), conflicts.end(), [&](const KeymapConflict& c) {
      return std::any_of(c.claimants.begin(), c.claimants.end(),
                         [&](const keymap::EffectiveBinding& b) { return b.command == id; });
    });
  };

  Json groups = Json::array();
  // Relies on the group values running from 0 to `kGroupCount` - 1 without gaps. The table is
  // scanned once per group, so commands keep their table order inside it.
  for (std::size_t g = 0; g < keymap::kGroupCount; ++g) {
    const auto group = static_cast<keymap::KeymapGroup>(g);
    Json commands = Json::array();
    for (const keymap::KeymapRow& row : keymap::binding_table()) {
      if (row.kind != keymap::kCommandRow || !row.command) continue;
      const keymap::KeymapCommand* command = keymap::lookup_command(*row.command);
      if (!command || command->hidden || command->group != group) continue;
      // Commands of switched-off modules are left out here; what the user wrote for them still
      // reaches the reply through `held`.
      if (!module_allows_command(modules, command->id)) continue;
      commands.push_back(command_object(*command, row, bindings, customized(command->id), conflicted(command->id)));
    }
    // A group whose commands are all hidden or switched off is dropped, so the reader gets no
    // empty heading.
    if (commands.empty()) continue;
    Json object = Json::object();
    object["key"] = std::string(keymap::group_key(group));
    object["title"] = std::string(keymap::group_title(group));
    object["commands"] = std::move(commands);
    groups.push_back(std::move(object));
  }

  Json fixed = Json::array();
  // Fixed rows come straight from the table: neither the user's entries nor the module gate
  // changes them.
  for (const keymap::KeymapRow& row : keymap::binding_table()) {
    if (row.kind != keymap::kFixedRow) continue;
    Json chords = Json::array();
    for (auto text : row.chords) chords.push_back(chord_object(std::string(text), keymap::shown_label(text)));
    Json object = Json::object();
    object["chords"] = std::move(chords);
    object["phase"] = std::string(keymap::phase_name(row.phase));
    object["context"] = std::string(keymap::context_name(row.context));
    fixed.push_back(std::move(object));
  }

  Json conflict_list = Json::array();
  for (const auto& c : conflicts) conflict_list.push_back(conflict_object(c));
  Json issues = Json::array();
  for (const auto& issue : resolution.issues) issues.push_back(issue_object(issue));
  // Entries can be held for two separate reasons, so both lists are joined, the resolver's first.
  Json held = Json::array();
  for (const auto& h : resolution.held) held.push_back(held_object(h));
  for (const auto& h : gate.held) held.push_back(held_object(h));
  Json deltas = Json::array();
  // Lists what went into the resolver, including the empty entries added by the gate. A
  // switched-off command with default chords thus appears with the value {"array": []}.
  for (const auto& entry : gate.active) {
    Json delta = Json::object();
    delta["key"] = entry.key;
    delta["value"] = value_json(entry.value);
    deltas.push_back(std::move(delta));
  }

  Json out = Json::object();
  out["groups"] = std::move(groups);
  out["fixed"] = std::move(fixed);
  out["conflicts"] = std::move(conflict_list);
  out["issues"] = std::move(issues);
  out["held"] = std::move(held);
  out["deltas"] = std::move(deltas);
  out["applied"] = keymap::applied_count(resolution);
  // Held entries alone do not ask for attention; an issue or a conflict does.
  out["needsAttention"] = !resolution.issues.empty() || !conflicts.empty();
  return out;
}

}  // namespace keybindings

namespace {

Result<Json> get_keybindings(AppState& state) { return keybindings::keybindings_listing(state); }

// Takes its arguments by value because they are decoded from the call, then lends them to the
// writer, which does all the checking.
Result<void> set_keybinding(std::string command, std::vector<std::string> chords, AppState& state) {
  return keybindings::set_keybinding(state, command, chords);
}

Result<void> remove_keybinding_entry(std::string key, AppState& state) {
  return keybindings::remove_keybinding_entry(state, key);
}

// The qualified name is essential: a plain `reset_keybindings(state)` would find this wrapper and
// call itself without end.
Result<void> reset_keybindings(AppState& state) { return keybindings::reset_keybindings(state); }

}  // namespace

// The names in each list stand in the order of the function's parameters, as in command, chords,
// state. Changing a signature means changing its list too.
void register_keybinding_commands(CommandTable& table) {
  constexpr auto in_place = CommandRun::InPlace;
  table.add("get_keybindings", in_place, {"state"}, &get_keybindings);
  table.add("set_keybinding", in_place, {"command", "chords", "state"}, &set_keybinding);
  table.add("remove_keybinding_entry", in_place, {"key", "state"}, &remove_keybinding_entry);
  table.add("reset_keybindings", in_place, {"state"}, &reset_keybindings);
}

}  // namespace tovel
