// The front end's task commands: the task state commands, which run the task edit path on the
// blocking pool, and the `tasks` settings commands, which run in place.
#pragma once

#include "kernel/command/command.hpp"

namespace tovel {
void register_task_commands(CommandTable& table);
}  // namespace tovel
