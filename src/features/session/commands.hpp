#pragma once
// The workspace session's two commands and its managed state under its table name.

#include "features/session/store.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::WorkspaceSessionStore);

namespace tovel {

// `get_workspace_session` and `set_workspace_session`, both in place.
void register_session_commands(CommandTable& table);

}  // namespace tovel
