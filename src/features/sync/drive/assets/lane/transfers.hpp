#pragma once
// What the asset lane's transfer legs decide before moving a byte: whether an upload's parts are
// all stored already, which rows to fetch this pass, and a file's metadata as a local half.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The row's register revision has a session whose parts are all stored; false without a register half.
Result<bool> has_covered_session(SyncDb& db, std::string_view vault, const AssetRow& row);

// The indexes, in row order, of the rows that want a fetch, own their path, have no delete intent
// and are not below the cursor (ids compared as unsigned bytes, the first most significant).
std::vector<std::size_t> collect_fetch_plan(std::span<const AssetRow> rows, std::span<const AssetIntent> intents,
                                            const std::optional<AssetId>& cursor);

// None when nothing is at the path; else its size, its modification time in unix milliseconds (0
// when unknown or before 1970) and the hash given.
Result<std::optional<LocalHalf>> stat_asset_file(const std::filesystem::path& root, std::string_view rel_path,
                                                 const std::optional<Hash>& hash);

}  // namespace tovel::sync
