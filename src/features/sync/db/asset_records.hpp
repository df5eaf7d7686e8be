#pragma once
// The asset plane's per-asset writes: the complete row, the delete-everywhere intents (one per
// path, gone with their asset's row), the one staged upload session an asset may have in flight,
// and the status's count of assets that cannot sync.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// A staged upload as stored; the sealed bytes are not kept (a resume seals again under `nonce`).
struct AssetSession {
  AssetRevision revision;
  std::string token;
  Nonce nonce{};
  Hash sha256{};
  std::uint64_t total_len = 0;
  Hash plain_hash{};
  std::uint64_t sent = 0;
  bool covered = false;
  friend bool operator==(const AssetSession&, const AssetSession&) = default;
};

// Inserts the row or replaces every column of the stored one.
Result<void> put_asset_row(SyncDb& db, std::string_view vault, const AssetRow& row);
// Replaces any intent at the path, untrashed; refused by the foreign key when the asset has no row.
Result<void> record_asset_intent(SyncDb& db, std::string_view vault, std::string_view path, const AssetId& asset);
Result<void> mark_asset_intent_trashed(SyncDb& db, std::string_view vault, std::string_view path);
Result<void> drop_asset_intent(SyncDb& db, std::string_view vault, std::string_view path);
Result<void> drop_asset_intents_of(SyncDb& db, std::string_view vault, const AssetId& asset);
// None without a session; the nonce, then the hashes, are checked in that order.
Result<std::optional<AssetSession>> asset_session(SyncDb& db, std::string_view vault, const AssetId& asset);
Result<void> drop_asset_session(SyncDb& db, std::string_view vault, const AssetId& asset);
// Assets held back as too large or with too long a path; other causes and unknown labels do not count.
Result<std::uint32_t> unsyncable_asset_count(SyncDb& db, std::string_view vault);

}  // namespace tovel::sync
