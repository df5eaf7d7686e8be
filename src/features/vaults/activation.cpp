/*
 * Switches the active vault and then restarts the work that depends on it. run_vault_activation
 * takes the active-vault lock, looks the id up in the registry and hands the entry and the locked
 * slot to activate_vault_stores; once the lock is released it starts the cleanup, note and
 * recording steps. deactivate_if_active takes the same lock and calls the same core without an
 * entry. Services are optional callables, so an absent one skips its step instead of failing the
 * activation.
 */
#include "features/vaults/activation.hpp"

#include "features/files/context.hpp"
#include "features/settings/modules.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/foreign_fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::activation";

AppError missing_state(std::string_view name) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::string(name) + " is not managed"));
}

// An absent service and a failed read both give nullopt, so neither stops the witness from being
// settled.
std::optional<std::string> sync_vault_id_or_none(const VaultServices* services, std::string_view vault_id) {
  if (!services || !services->read_sync_vault_id) return std::nullopt;
  auto read = services->read_sync_vault_id(vault_id);
  if (!read) {
    log::debug(kTarget, "the sync vault id could not be read; recording the witness without it",
               {{"vault_id", vault_id}, {"error", read.error().message()}});
    return std::nullopt;
  }
  return *read;
}

}  // namespace

// With the configuration at /home/u/cfg/config.toml, a vault path "notes" gives /home/u/cfg/notes,
// while "/data/notes" is returned unchanged. The path is not normalized or checked for existence.
fs::path vault_root_of(const AppState& state, const Vault& vault) {
  fs::path path(vault.path);
  if (path.is_relative()) return state.config_path().parent_path() / path;
  return path;
}

// Searches a fresh registry result, so the returned entry is the caller's own. With duplicate ids
// the first one wins.
Result<Vault> find_registered_vault_entry(AppState& state, std::string_view vault_id) {
  auto registered = state.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (auto& vault : *registered)
    if (vault.id == vault_id) return std::move(vault);
  return std::unexpected(AppError::vault("unknown vault: " + std::string(vault_id)));
}

// The slot refers to the id guarded by ActiveVaultState, so writing to it is what changes the
// active vault. It is written last, which leaves the previous id in place on every error return.
Result<void> activate_vault_stores(AppHandle& app, std::optional<std::string>& slot, const Vault* entry) {
  auto state = app.states().get<AppState>();
  if (!state) return std::unexpected(missing_state("AppState"));
  auto services = app.states().get<VaultServices>();

  // Deactivation follows the same order: the watcher goes first because it alone can fail, and on
  // failure both the scheduler and the slot keep the old vault.
  if (!entry) {
    if (services && services->arm_vault_watch) {
      if (auto armed = services->arm_vault_watch(std::nullopt, state->config_path()); !armed) return armed;
    }
    if (services && services->set_active_vault) services->set_active_vault(std::nullopt);
    slot.reset();
    return {};
  }

  const std::string& id = entry->id;
  const fs::path root = vault_root_of(*state, *entry);
  // 1. The watcher: its failure stops the activation before anything changed.
  if (services && services->arm_vault_watch) {
    if (auto armed = services->arm_vault_watch(std::pair{id, root}, state->config_path()); !armed) return armed;
  }
  // 2. The web view may load the vault's files.
  if (services && services->grant_asset_scope) {
    // A refused grant is logged and the activation goes on.
    if (auto granted = services->grant_asset_scope(root); !granted) {
      log::warn(kTarget, "failed to grant asset protocol scope for vault root", {{"error", granted.error().message()}});
    }
  }
  // 3. A network or foreign filesystem is only noted here; the listing decides the user's warning.
  if (auto kind = foreign_filesystem_kind(root)) {
    log::warn(kTarget, "activated a vault on a network or foreign filesystem",
              {{"vault_id", id}, {"filesystem", *kind}});
  }
  // 4. This device's actors join the vault's history health record.
  if (services && services->register_device_actors) services->register_device_actors(id);
  // 5. The presence witness: checked, then written or refreshed when the folder confirms.
  if (auto cache = app.states().get<CacheDb>()) {
    // The latch may be unmanaged; a null pointer is then passed on and the witness is still
    // settled.
    auto latch = app.states().get<WitnessLatch>();
    settle_activation_witness(*cache, latch.get(), id, root, sync_vault_id_or_none(services.get(), id));
  }
  // 6, 7. The sync scheduler, then the slot.
  if (services && services->set_active_vault) services->set_active_vault(id);
  slot = id;
  return {};
}

// Lookup and core share one hold of the lock, so two activations cannot interleave their scheduler
// and slot updates. An error returned in the locked block is no exception, so it does not poison
// the lock.
Result<void> run_vault_activation(AppHandle& app, std::string_view vault_id) {
  auto active = app.states().get<ActiveVaultState>();
  if (!active) return std::unexpected(missing_state("ActiveVaultState"));
  auto state = app.states().get<AppState>();
  if (!state) return std::unexpected(missing_state("AppState"));
  fs::path root;
  {
    auto guard = active->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto entry = find_registered_vault_entry(*state, vault_id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto r = activate_vault_stores(app, **guard, &*entry); !r) return r;
    // Copied out because the entry ends with this block, while the steps below need the folder
    // after the lock is released.
    root = vault_root_of(*state, *entry);
  }
  // The waiting work, each step logging its own failures.
  sweep_stale_temp_files(root, true);
  if (auto notes = app.states().get<files::NoteServices>()) {
    if (notes->schedule_history_retention) notes->schedule_history_retention(vault_id);
    if (notes->reconcile_notifications_after_change) notes->reconcile_notifications_after_change(vault_id);
  }
  auto services = app.states().get<VaultServices>();
  if (!services) return {};
  if (services->capture_drain_bookkeeping) services->capture_drain_bookkeeping(vault_id);
  if (services->recover_recordings) services->recover_recordings(vault_id, root);
  // Only transcriptions depend on the voice module; recordings are recovered even when it is off.
  if (services->resume_transcriptions && modules_config_or_default(*state).voice) {
    services->resume_transcriptions(vault_id, root);
  }
  return {};
}

// Comparing and clearing under one hold keeps another activation from slipping in between and
// being undone. If "b" is active and "a" is asked for, nothing changes and the call succeeds, as
// it does with an empty slot.
Result<void> deactivate_if_active(AppHandle& app, std::string_view vault_id) {
  auto active = app.states().get<ActiveVaultState>();
  if (!active) return {};
  auto guard = active->lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (**guard != std::optional<std::string>(vault_id)) return {};
  return activate_vault_stores(app, **guard, nullptr);
}

}  // namespace tovel::vaults
