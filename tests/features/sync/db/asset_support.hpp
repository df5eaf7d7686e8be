#pragma once
// Asset rows for the asset store tests: a row with every group present, and small builders.

#include <cstdint>
#include <optional>

#include "features/sync/db/asset_rows.hpp"

namespace tovel::sync_testing {

sync::AssetId asset_id(std::uint8_t fill);
sync::Hash hash_of(std::uint8_t fill);

// Every group present: register half with blob and kept slot, local half with hash, materialised
// revision, restore, cause and held hash.
sync::AssetRow full_asset_row(std::uint8_t fill, std::string path);
// Only the identity and the path.
sync::AssetRow bare_asset_row(std::uint8_t fill, std::string path);
// A register half at revision (counter, actor), without blob or kept slot.
sync::RegisterHalf register_at(std::uint64_t counter, std::uint64_t actor, bool tombstone = false);

}  // namespace tovel::sync_testing
