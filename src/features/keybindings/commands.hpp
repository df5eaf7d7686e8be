// The front end's key binding commands: the listing, and the three writers. All run in place.
#pragma once

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

void register_keybinding_commands(CommandTable& table);

namespace keybindings {

// The reply of `get_keybindings`.
Result<Json> keybindings_listing(AppState& state);

}  // namespace keybindings

}  // namespace tovel
