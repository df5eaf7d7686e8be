#include "features/sync/commands/commands.hpp"

#include "features/sync/commands/password.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {

void register_sync_account_commands(CommandTable& table) {
  table.add("sync_logout", CommandRun::Spawned, {"scheduler"}, &sync_logout);
  table.add("sync_unlock", CommandRun::Spawned, {"masterPassword", "scheduler"}, &sync_unlock);
  table.add("sync_change_master_password", CommandRun::Spawned, {"oldPassword", "newPassword", "scheduler"},
            &sync_change_master_password);
}

}  // namespace tovel::sync
