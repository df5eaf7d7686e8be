#pragma once
// The command-table rows of the account commands (unlock, sign-out, master-password change).

#include "kernel/command/command.hpp"

namespace tovel::sync {

void register_sync_account_commands(CommandTable& table);

}  // namespace tovel::sync
