/*
 * Builds the sync half of a vault's storage figures from one read of the asset status inputs. Each
 * row becomes a record with its origin and status, and the row that owns its path is also filed
 * under that path. An error at any step is returned in place of a partial view.
 */
#include "features/sync/asset_status/storage_view.hpp"

#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/registry_access.hpp"

namespace tovel::sync {

namespace {

// The device that wrote the bytes this record stands for: its registered live revision's actor,
// unless the copy here is other bytes.
vaults::AssetRecordView record_view(const AssetStatusInputs& in, const AssetRow& row) {
  vaults::AssetRecordView view;
  const auto& reg = row.register_half;
  // A missing or tombstoned register half gives no origin, and neither does a local copy with
  // another hash; a row without a local copy still has one. view.origin is filled even for a
  // tombstone, so has_origin must be tested first.
  view.has_origin = reg && !reg->tombstone && (!row.local || row.local->hash == reg->reg_hash);
  if (reg) view.origin = reg->revision.actor;
  view.status = storage_asset_status(in.classify(row));
  return view;
}

}  // namespace

Result<vaults::StorageSyncView> storage_sync_view(SyncDb& db, SyncState& state, std::string_view vault,
                                                  std::optional<ActorId> device_actor) {
  auto in = read_asset_status_inputs(db, state, vault, device_actor);
  if (!in) return std::unexpected(std::move(in.error()));
  vaults::StorageSyncView view;
  const auto owners = path_owner_indexes(in->rows);
  for (std::size_t i = 0; i < in->rows.size(); ++i) {
    const AssetRow& row = in->rows[i];
    vaults::AssetRecordView record = record_view(*in, row);
    auto owner = owners.find(row.path);
    // Several rows can share a path, so the index decides which one is the owner. The record is
    // copied here before the next line moves it.
    if (owner != owners.end() && owner->second == i) view.owners.emplace(row.path, record);
    view.records.push_back(std::move(record));
  }
  if (device_actor) {
    auto registry = registry_with_pending_flags(db, vault, *device_actor);
    if (!registry) return std::unexpected(std::move(registry.error()));
    std::map<std::string, bool, std::less<>> pending;
    for (const PendingFlag& flag : *registry) pending.emplace(flag.path, flag.pending);
    view.registry = std::move(pending);
  }
  auto enabled = sync_enabled(db, vault);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  view.enabled = *enabled;
  return view;
}

}  // namespace tovel::sync
