#include "features/history/commands/register.hpp"

#include "features/history/commands/health.hpp"
#include "kernel/command/command.hpp"

namespace tovel {

void register_history_commands(CommandTable& table) {
  table.add("history_health", CommandRun::SpawnedBlocking, {"vaultId", "app"}, &history::history_health);
}

}  // namespace tovel
