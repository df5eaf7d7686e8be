#include "features/sync/commands/commands.hpp"

#include "features/sync/commands/password.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/db/managed.hpp"
#include "kernel/config/managed_states.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {

void register_sync_account_commands(CommandTable& table) {
  table.add("sync_logout", CommandRun::Spawned, {"scheduler"}, &sync_logout);
  table.add("sync_unlock", CommandRun::Spawned, {"masterPassword", "scheduler"}, &sync_unlock);
  table.add("sync_change_master_password", CommandRun::Spawned, {"oldPassword", "newPassword", "scheduler"},
            &sync_change_master_password);
  table.add("sync_enable_vault", CommandRun::Spawned, {"vaultId", "scheduler", "syncDb", "state"}, &sync_enable_vault);
  table.add("sync_disable_vault", CommandRun::InPlace,
            {"vaultId", "syncDb", "unlocked", "account", "syncState", "state"}, &sync_disable_vault);
  table.add("sync_vault", CommandRun::InPlace, {"vaultId", "scheduler", "reachability"}, &sync_vault);
}

}  // namespace tovel::sync
