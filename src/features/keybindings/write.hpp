// The three writers of the `keybindings` section. Each is one commit through the configuration
// store: a copy of the whole document is edited and replaces the held one only once the file holds
// its text, so comments, layout and keys the program does not know survive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::keybindings {

// Writes the command's chords in canonical text under its id: one as a string, none or several as
// an array. Alias keys found in the section move to their command's id first.
Result<void> write_keybindings_table(AppState& state, std::string_view command_id, const std::vector<std::string>& texts);

// Checks every chord and writes nothing unless all of them may be bound to the command.
Result<void> set_keybinding(AppState& state, std::string_view command, const std::vector<std::string>& chords);

// Removes the entry under exactly this key, if any; the file is written either way.
Result<void> remove_keybinding_entry(AppState& state, std::string_view key);

// Removes the entries that applied cleanly; entries that need the user's attention stay.
Result<void> reset_keybindings(AppState& state);

}  // namespace tovel::keybindings
