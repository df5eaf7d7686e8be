/*
 * Carries the front end's recovery calls to the sync thread: the list, recover and rejoin commands
 * queue a tagged request on the scheduler, wait for it and hand back its JSON or error. A
 * successful recovery or rejoin is followed by a request for a round. The name proposal does not
 * go through the scheduler; it reads the registered vaults and local stores directly. The
 * registration at the end binds the functions to their command and argument names.
 */
#include "features/sync/recovery/commands/recovery_commands.hpp"

#include <memory>
#include <utility>

#include "features/sync/db/managed.hpp"
#include "features/sync/recovery/destination.hpp"
#include "features/sync/recovery/recover.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/scheduler/recovery_rows.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"

namespace tovel::sync {

Result<Json> sync_list_remote_vaults(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kListRemoteVaultsTag);
}

// An absent `fresh_copy` counts as false, while an absent path or name is passed on as absent for
// the sync thread to judge.
Result<Json> sync_recover_vault(std::string vault_hex, std::optional<std::string> dest_path,
                                std::optional<std::string> name, std::optional<bool> fresh_copy,
                                SyncScheduler& scheduler) {
  // Every check belongs to the sync thread, which reads the stores in one place.
  auto arguments = std::make_unique<RecoverVaultArguments>(RecoveryRequest{
      std::move(vault_hex), std::move(dest_path), std::move(name), fresh_copy.value_or(false)});
  auto entry = send_sync_request_and_wait(scheduler, kRecoverVaultTag, std::move(arguments));
  if (!entry) return entry;
  // The entry's id names the vault to run a round for; without a string id the entry is still
  // returned, but no round is requested.
  if (const auto id = entry->find("id"); id != entry->end() && id->is_string()) {
    scheduler.request_round(id->get<std::string>());
  }
  return entry;
}

Result<Json> sync_rejoin_vault(std::string vault_id, std::optional<std::string> expected, SyncScheduler& scheduler,
                               SyncDb& sync_db, AppState& state) {
  if (auto known = ensure_known_vault(state, sync_db.data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  std::optional<VaultId> confirmed;
  // Unreadable text fails here instead of being passed on as no id, so an empty `confirmed`
  // reaches the sync thread only when the caller gave none.
  if (expected) {
    auto parsed = parse_vault_hex_id(*expected);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    confirmed = *parsed;
  }
  // `vault_id` is copied into the arguments, not moved, because the round request below still
  // needs it.
  auto outcome =
      send_sync_request_and_wait(scheduler, kRejoinVaultTag, std::make_unique<RejoinArguments>(vault_id, confirmed));
  if (!outcome) return outcome;
  // Other outcomes are also returned as successful results, but they start no round.
  if (*outcome == Json(std::string(rejoin_outcome_label(RejoinOutcome::Rejoined)))) scheduler.request_round(vault_id);
  return outcome;
}

Result<Json> sync_rejoin_target(std::string vault_id, SyncScheduler& scheduler, SyncDb& sync_db, AppState& state) {
  if (auto known = ensure_known_vault(state, sync_db.data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  // Uses the same argument type as the rejoin, with no confirmed id.
  return send_sync_request_and_wait(scheduler, kRejoinTargetTag,
                                    std::make_unique<RejoinArguments>(std::move(vault_id), std::nullopt));
}

// A stem that is not a valid folder name does not fail the command, since propose_recovery_name
// then falls back to a name built from the vault id.
Result<Json> sync_recovery_name_for(std::string vault_hex, std::string stem, SyncDb& sync_db, AppState& state,
                                    AppHandle& app) {
  auto vault = parse_vault_hex_id(vault_hex);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto parent = recovery_default_parent(app);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto name = propose_recovery_name(*vault, stem, *parent, sync_db, state);
  if (!name) return std::unexpected(std::move(name.error()));
  return Json(std::move(*name));
}

void register_recovery_commands(CommandTable& table) {
  // The argument names follow the order of each function's parameters, so a change to a signature
  // must be matched here. The commands that wait for the sync thread are Spawned; the one that
  // does not is InPlace.
  table.add("sync_list_remote_vaults", CommandRun::Spawned, {"scheduler"}, &sync_list_remote_vaults);
  table.add("sync_recover_vault", CommandRun::Spawned, {"vaultHex", "destPath", "name", "freshCopy", "scheduler"},
            &sync_recover_vault);
  table.add("sync_rejoin_vault", CommandRun::Spawned, {"vaultId", "expected", "scheduler", "syncDb", "state"},
            &sync_rejoin_vault);
  table.add("sync_rejoin_target", CommandRun::Spawned, {"vaultId", "scheduler", "syncDb", "state"},
            &sync_rejoin_target);
  table.add("sync_recovery_name_for", CommandRun::InPlace, {"vaultHex", "stem", "syncDb", "state", "app"},
            &sync_recovery_name_for);
}

}  // namespace tovel::sync
