#pragma once
// The register side of the asset lane: the revision counter this device draws for a vault (kept in
// account.db so a counter once drawn is never drawn again), the planned writes of one pass, their
// seals, and the asset-plane answer of the push.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Register writes one pass sends, in its one push.
inline constexpr std::size_t kAssetWriteCap = 128;

// The floor stored for this actor and vault; 0 without one. A stored value below zero fails.
Result<std::uint64_t> asset_counter_floor(AccountStore& account, ActorId actor, const sync_protocol::VaultId& vault);
// Raises the floor to `counter` (never lowers it), before any write that uses the counter is sent.
Result<void> raise_asset_counter_floor(AccountStore& account, ActorId actor, const sync_protocol::VaultId& vault,
                                       std::uint64_t counter);

// One planned register write.
struct AssetWrite {
  std::string path;
  Hash hash{};
  std::uint64_t size = 0;
  std::optional<Hash> parent;
  bool tombstone = false;
  std::size_t row = 0;  // its index in the pass's row list
  AssetRevision revision;
  friend bool operator==(const AssetWrite&, const AssetWrite&) = default;
};

// The pass's counter: one above the floor and above every registered revision of the rows.
Result<std::uint64_t> next_asset_counter(std::uint64_t floor, std::span<const AssetRow> rows);

// The parent a write names: the revision this device holds, the predecessor it keeps, or its own
// entry whose bytes never went out.
std::optional<Hash> write_parent(const AssetRow& row, ActorId device_actor);

// The writes of one pass in row order, at most the cap; a live write for each row owing a publish
// whose cause lets it travel, a tombstone for each asset listed unless its register already is one.
struct PlannedWrites {
  std::vector<AssetWrite> writes;
  std::size_t unplanned = 0;  // rows not looked at because the cap was reached
};
Result<PlannedWrites> plan_asset_writes(std::span<const AssetRow> rows, const std::set<AssetId>& tombstones,
                                        AssetRevision revision, ActorId device_actor);

// Each write sealed under its own fresh nonce, in the same order; a live entry says its bytes follow.
Result<std::vector<batch::AssetWrite>> seal_asset_writes(std::span<const AssetWrite> writes,
                                                         std::span<const AssetRow> rows, sync_protocol::KeyView key,
                                                         const sync_protocol::VaultId& vault,
                                                         sync_protocol::RandomBytes& random);

// The push answer's asset plane, or the `Sync` error naming a push left unanswered on it.
Result<std::reference_wrapper<const batch::AssetResponse>> register_push_answer(const batch::BatchResponse& response);

}  // namespace tovel::sync
