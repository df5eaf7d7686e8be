// The update commands of the front end: start_update_download, install_update, restart_to_update
// (asynchronous) and get_update_status (answered in place).
#pragma once

#include "kernel/command/command.hpp"

namespace tovel::updates {

void register_update_install_commands(CommandTable& table);

}  // namespace tovel::updates
