#pragma once
// The asset rows of a vault as the asset lane, the asset status and the storage figures read and
// write them: every row, the live row at a path, the batch write of an asset scan, the delete
// intents, and the lookups the status classification needs.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// A durable delete-everywhere intent for the asset at a path.
struct AssetIntent {
  std::string path;
  AssetId asset{};
  bool trashed = false;  // the local file has already gone to the trash
  friend bool operator==(const AssetIntent&, const AssetIntent&) = default;
};

// What the asset status asks of one vault's rows, built for one computation.
struct AssetTransferLookups {
  std::map<std::string, AssetId> live_by_path;  // the live row's asset at every path that has one
  std::set<AssetId> intent_assets;               // every intent's asset, trashed or not
  std::set<AssetId> covered_assets;              // rows whose upload is covered at their register revision
  ActorId device_actor = 0;                      // handed through unchanged
  friend bool operator==(const AssetTransferLookups&, const AssetTransferLookups&) = default;
};

// A row without a register half, or whose register is not a tombstone, or a tombstoned row whose file
// is still here with a known hash.
bool is_live_candidate(const AssetRow& row);

// For each path some row claims (a live candidate), the index of the row that owns it: the greatest
// claimant by `compare_asset_revisions`. The views point into the rows' paths.
std::map<std::string_view, std::size_t> path_owner_indexes(std::span<const AssetRow> rows);

// In asset id byte order; the first bad row fails the whole list.
Result<std::vector<AssetRow>> all_assets(SyncDb& db, std::string_view vault);
// The greatest live candidate at the path, or none.
Result<std::optional<AssetRow>> live_asset_at_path(SyncDb& db, std::string_view vault, std::string_view path);
// Its statement, answered through the path index.
const std::string& live_asset_at_path_statement();
// Stores every row in one transaction: all of them or none. An empty list touches nothing.
Result<void> apply_asset_scan(SyncDb& db, std::string_view vault, std::span<const AssetRow> rows);
// In path byte order; the first bad row fails the whole list.
Result<std::vector<AssetIntent>> asset_intents(SyncDb& db, std::string_view vault);
// Reads the covered upload sessions (the only store access, under the lock only for that query),
// then builds the lookups from the rows and intents given.
Result<AssetTransferLookups> covered_asset_sessions(SyncDb& db, std::string_view vault, std::span<const AssetRow> rows,
                                                    std::span<const AssetIntent> intents, ActorId device_actor);

}  // namespace tovel::sync
