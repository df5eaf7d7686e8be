#pragma once
// The front end's commands for rejoining and recovering vaults. The queued ones check only what
// needs no relay (a known vault, a readable confirmed id) before the sync thread does the work,
// and ask for a round of the vault that now follows a synced copy.

#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/scheduler/scheduler.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"

namespace tovel::sync {

Result<Json> sync_list_remote_vaults(SyncScheduler& scheduler);
Result<Json> sync_recover_vault(std::string vault_hex, std::optional<std::string> dest_path,
                                std::optional<std::string> name, std::optional<bool> fresh_copy,
                                SyncScheduler& scheduler);
Result<Json> sync_rejoin_vault(std::string vault_id, std::optional<std::string> expected, SyncScheduler& scheduler,
                               SyncDb& sync_db, AppState& state);
Result<Json> sync_rejoin_target(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db, AppState& state);
Result<Json> sync_recovery_name_for(std::string vault_hex, std::string stem, SyncDb& sync_db, AppState& state,
                                    AppHandle& app);

void register_recovery_commands(CommandTable& table);

}  // namespace tovel::sync
