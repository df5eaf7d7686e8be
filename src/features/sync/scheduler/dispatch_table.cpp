// The sync thread's dispatch table: one row per request tag, each group of rows in a unit of its
// own beside the handlers they run.

#include "features/sync/adoption/rows.hpp"
#include "features/sync/commands/delete_account.hpp"
#include "features/sync/commands/identity.hpp"
#include "features/sync/commands/kit_commands.hpp"
#include "features/sync/commands/kit_reset.hpp"
#include "features/sync/commands/password.hpp"
#include "features/sync/commands/register.hpp"
#include "features/sync/commands/relay_address.hpp"
#include "features/sync/commands/reset.hpp"
#include "features/sync/commands/sign_in.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "features/sync/commands/start_over.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/commands/vault_sync.hpp"
#include "features/sync/commands/vault_reset.hpp"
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
      // Registering, confirming the address and signing in.
      register_row(),
      request_address_verification_row(),
      verify_address_row(),
      login_row(),
      // A forgotten password reset by e-mail.
      reset_request_row(),
      reset_complete_row(),
      reset_undo_row(),
      reset_cancel_row(),
      // The vaults back after a reset: with the kit's words or file, or a new kit.
      reset_with_kit_words_row(),
      reset_with_kit_file_row(),
      reset_mint_account_kit_row(),
      // The recovery kit: shown, saved, acknowledged, replaced and set up.
      reveal_recovery_kit_row(),
      save_recovery_kit_row(),
      acknowledge_recovery_kit_row(),
      rotate_recovery_kit_row(),
      set_up_recovery_kit_row(),
      kit_cover_sweep_row(),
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
      // A vault's sync identity repaired: its store rebuilt, its key reset, its relay copy replaced.
      rebuild_vault_row(),
      reset_vault_row(),
      supersede_vault_row(),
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
