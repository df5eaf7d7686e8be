// The sync thread's dispatch table: one row per request tag, each group of rows in a unit of its
// own beside the handlers they run.

#include "features/sync/adoption/rows.hpp"
#include "features/sync/commands/delete_account.hpp"
#include "features/sync/commands/password.hpp"
#include "features/sync/commands/relay_address.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "features/sync/commands/start_over.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/identity/rows.hpp"
#include "features/sync/scheduler/device_rows.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"

namespace tovel::sync {

const DispatchTable& sync_dispatch_table() {
  static const DispatchTable table({
      relay_health_row(),
      // The account: sign-out, unlock, the master-password change.
      logout_row(),
      unlock_row(),
      change_master_password_row(),
      // Starting over, deleting the account, the relay address and moving the account.
      start_over_row(),
      delete_account_row(),
      set_relay_url_row(),
      rebind_relay_row(),
      // A vault's sync turned on.
      enable_vault_row(),
      // A vault's permanent identity replaced or bound again.
      new_vault_identity_row(),
      reestablish_vault_row(),
      // A page's adoption decision settled.
      adopt_page_row(),
      supersede_page_row(),
      adopt_all_pages_row(),
      supersede_all_pages_row(),
      // The device list.
      refresh_devices_row(),
      retire_device_row(),
      // Rejoining and recovering vaults.
      list_remote_vaults_row(),
      recover_vault_row(),
      rejoin_vault_row(),
      rejoin_target_row(),
  });
  return table;
}

}  // namespace tovel::sync
