// The diagnostics commands of the front end: the log export and the scroll trace switch, which has
// nothing to switch on this platform.
#pragma once

#include "kernel/command/command.hpp"

namespace tovel {

// Registers export_diagnostics_log and arm_scroll_trace (both on the blocking pool).
void register_diagnostics_commands(CommandTable& table);

}  // namespace tovel
