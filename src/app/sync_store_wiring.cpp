#include "app/sync_store_wiring.hpp"

#include "features/files/context.hpp"

#include "features/sync/account/store.hpp"
#include "features/sync/asset_status/commands/asset_commands.hpp"
#include "features/sync/asset_status/storage_view.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/lifecycle/in_app.hpp"
#include "features/sync/lifecycle/watched.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "features/watch/batch.hpp"
#include "features/watch/managed.hpp"
#include "features/watch/state.hpp"
#include "kernel/command/command.hpp"

namespace tovel::app {
namespace {

// The vault's sync vault id as 32 lower-case hex digits, none when sync never ran; no store is
// created for a vault that has none.
Result<std::optional<std::string>> sync_vault_id_text(sync::SyncDb& db, std::string_view vault_id) {
  auto id = sync::read_sync_vault_id(db, vault_id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return std::nullopt;
  return sync_protocol::encode_hex16(**id);
}

// The file commands' in-app lifecycle slot: the guard, held in the form the commands take.
template <class Lifecycle>
auto lifecycle_slot(AppHandle& app, std::unique_ptr<Lifecycle> (*hold)(sync::InAppLifecycleGuard)) {
  return [&app, hold](std::string_view vault_id,
                      const std::filesystem::path& root) -> Result<std::unique_ptr<Lifecycle>> {
    auto guard = sync::begin_in_app_lifecycle(app, vault_id, root);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return hold(std::move(*guard));
  };
}

}  // namespace

void wire_sync_store(AppHandle& app, const std::shared_ptr<sync::SyncDb>& sync_db) {
  if (auto services = app.states().get<vaults::VaultServices>()) {
    // A vault whose store folder moves (adoption) closes its sync store and keeps it shut.
    services->hold_sync_store = [sync_db](std::string_view vault_id) { return sync_db->hold_vault_store(vault_id); };
    services->read_sync_vault_id = [sync_db](std::string_view vault_id) {
      return sync_vault_id_text(*sync_db, vault_id);
    };
    services->begin_in_app_lifecycle = lifecycle_slot<vaults::FolderLifecycle>(app, &sync::folder_lifecycle);
    // The storage figures' sync side. The sync state is managed after this wiring, so it is looked
    // up when a view asks; an actor that cannot be read leaves the view without what needs it.
    services->storage_sync_view = [&app, sync_db](std::string_view vault_id)
        -> Result<std::optional<vaults::StorageSyncView>> {
      auto state = app.states().get<sync::SyncState>();
      if (!state) return std::nullopt;
      std::optional<sync::ActorId> actor;
      if (auto account = app.states().get<sync::AccountStore>()) {
        if (auto id = account->device_actor_id()) actor = *id;
      }
      auto view = sync::storage_sync_view(*sync_db, *state, vault_id, actor);
      if (!view) return std::unexpected(std::move(view.error()));
      return std::optional<vaults::StorageSyncView>(std::move(*view));
    };
  }
  if (auto services = app.states().get<vaults::VaultServices>()) {
    // The storage clean-up deletes through the sync side, so a delete everywhere leaves an intent.
    services->delete_asset_with_scope = [&app, sync_db](const vaults::AssetDeleteRequest& request)
        -> Result<vaults::AssetDeleteOutcome> {
      auto exhaustion = app.states().get<ExhaustionState>();
      if (!exhaustion) return std::unexpected(AppError::sync("sync state is not initialised"));
      // The desktop's trash, as the clean-up's own local delete uses.
      sync::TrashFile trash;
      if (auto vault_services = app.states().get<vaults::VaultServices>(); vault_services && vault_services->desktop) {
        trash = [desktop = vault_services->desktop](const std::filesystem::path& file) {
          return desktop->move_to_trash(file);
        };
      }
      return sync::storage_asset_delete(*sync_db, *exhaustion, request, std::move(trash));
    };
  }
  if (auto notes = app.states().get<files::NoteServices>()) {
    notes->begin_in_app_lifecycle = lifecycle_slot<files::InAppLifecycle>(app, &sync::note_lifecycle);
  }
  if (auto watch_state = app.states().get<watch::WatchState>()) {
    auto batch = std::make_shared<watch::BatchServices>();
    batch->registered_live_pages = [sync_db](std::string_view vault_id) -> Result<std::vector<std::string>> {
      auto entries = sync::read_past_hold(*sync_db, vault_id,
                                          [&] { return sync::registry_with_registers(*sync_db, vault_id); });
      if (!entries) return std::unexpected(std::move(entries.error()));
      std::vector<std::string> live;
      for (auto& entry : *entries) {
        if (!entry.deleted) live.push_back(std::move(entry.path));
      }
      return live;
    };
    // The active vault's store stays open through the handle, so a batch does not re-check the
    // whole store; a vault that never synced gets none and no store.
    batch->stored_vault_id = [sync_db](std::string_view vault_id) -> Result<std::optional<std::string>> {
      auto id = sync_db->read_if_present(vault_id,
                                         [](sqlite::Connection& conn) { return sync::SyncDb::read_vault_id(conn); });
      if (!id) return std::unexpected(std::move(id.error()));
      if (!*id || !**id) return std::nullopt;
      return sync_protocol::encode_hex16(***id);
    };
    batch->record_file_lifecycle = [&app, sync_db](std::string_view vault_id, const std::filesystem::path& root,
                                                   const watch::ChangeList& changes) {
      return sync::record_watched_lifecycle(app, *sync_db, vault_id, root, changes);
    };
    watch_state->set_batch_services(std::move(batch));
  }
}

}  // namespace tovel::app
