// The user's key bindings: the `keybindings` section of "config.toml" read from the held document,
// the module gate, the effective key map with its conflicts, and the check run at start-up and after
// every outside edit of the file.
#pragma once

#include <optional>
#include <vector>

#include "components/keymap/resolve.hpp"
#include "features/settings/modules.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/error/error.hpp"

namespace tovel::keybindings {

inline constexpr std::string_view kSectionKey = "keybindings";

// Whether the root's `keybindings` item is a table written with table syntax (a header, an implicit
// parent of one, or dotted keys); an inline table or a plain value is not the section.
bool has_keybindings_table(const toml::Document& document);

// The section's entries in table order; nothing when the section is absent or not a table.
std::vector<keymap::KeybindingEntry> keybinding_entries(const toml::Document& document);

// The entries from the held document, or the Config error of a poisoned lock.
Result<std::vector<keymap::KeybindingEntry>> read_keybindings_section(AppState& state);

struct ModuleGate {
  std::vector<keymap::KeybindingEntry> active;
  std::vector<keymap::HeldEntry> held;
};

// Entries of commands a switched-off module takes away are held; each such command that has default
// chords gets an empty entry, so it loses them.
ModuleGate apply_module_gate(const std::vector<keymap::KeybindingEntry>& entries, const ModulesConfig& modules);

// The defaults with every override applied, in binding order.
std::vector<keymap::EffectiveBinding> effective_bindings(const std::vector<keymap::KeymapOverride>& overrides);

// One first stroke claimed by more than one command; the first claimant wins.
struct KeymapConflict {
  keymap::Chord chord;
  std::vector<keymap::EffectiveBinding> claimants;
};
std::vector<KeymapConflict> find_conflicts(const std::vector<keymap::EffectiveBinding>& bindings);

// Resolves the section and logs what applied; keeps nothing.
void load_keybindings_at_startup(AppState& state);

}  // namespace tovel::keybindings
