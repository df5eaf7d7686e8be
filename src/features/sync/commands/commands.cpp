/*
 * Fills the command table with the account and vault commands. Each row ties a command name to how
 * it is run, the names of its arguments and the handler. The names stand in the order of the
 * handler's parameters, so a parameter added to or moved in a handler needs the same change in its
 * row.
 */
#include "features/sync/commands/commands.hpp"

#include "features/sync/commands/account_status.hpp"
#include "features/sync/commands/delete_account.hpp"
#include "features/sync/commands/password.hpp"
#include "features/sync/commands/relay_address.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "features/sync/commands/start_over.hpp"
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
  // Takes the stores directly and has no scheduler argument, unlike enabling. Here "state" and
  // "syncState" are two different arguments.
  table.add("sync_disable_vault", CommandRun::InPlace,
            {"vaultId", "syncDb", "unlocked", "account", "syncState", "state"}, &sync_disable_vault);
  table.add("sync_vault", CommandRun::InPlace, {"vaultId", "scheduler", "reachability"}, &sync_vault);
  table.add("sync_start_over", CommandRun::Spawned, {"scheduler"}, &sync_start_over);
  table.add("sync_delete_account", CommandRun::Spawned, {"masterPassword", "scheduler"}, &sync_delete_account);
  table.add("sync_set_relay_url", CommandRun::Spawned, {"url", "scheduler"}, &sync_set_relay_url);
  table.add("sync_rebind_relay", CommandRun::Spawned, {"newUrl", "masterPassword", "scheduler"}, &sync_rebind_relay);
  // "syncState" stays in the row although the handler does not use it, because the handler still
  // has that parameter.
  table.add("sync_list_devices", CommandRun::InPlace, {"account", "syncState", "app"}, &sync_list_devices);
  // "state" is the application's `AppState`, which the handler calls `config`; the sync state goes
  // by "syncState".
  table.add("sync_account_info", CommandRun::InPlace, {"state", "account"}, &sync_account_info);
  table.add("sync_set_reachability", CommandRun::InPlace, {"online", "reachability"}, &sync_set_reachability);
}

}  // namespace tovel::sync
