#pragma once
// The working state of one pass of the asset lane and its phases, each a small function over the
// row list. The rows are the scan's, in asset id order, changed in place and stored one by one
// (the transfer legs hold theirs and write them together).

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "features/sync/db/asset_queries.hpp"
#include "features/sync/drive/assets/lane/inputs.hpp"
#include "features/sync/drive/assets/lane/register_writes.hpp"
#include "features/sync/drive/assets/transfer.hpp"

namespace tovel::sync {

struct LanePass {
  const AssetLaneInputs& in;
  std::vector<AssetRow> rows;
  std::set<AssetId> tombstones;  // assets whose tombstone this pass writes
  std::optional<AssetId> fetch_stop;  // where the fetch leg stopped; none once it finished
  // While a transfer leg runs, its row writes are held here and written together.
  AssetStoreBatch* held = nullptr;

  // The row of the asset, or none.
  AssetRow* row_of(const AssetId& asset);
  Result<void> store(const AssetRow& row) const;
};

// Phase 2: every recorded delete-everywhere trashes its file once and queues its tombstone, or is
// dropped when the file cannot be shown to be the one the user deleted.
Result<void> discharge_delete_intents(LanePass& pass);
// Phase 3: own entries whose bytes were never published and whose file is gone name no asset.
Result<void> withdraw_unpublished_entries(LanePass& pass);
// Phases 4 to 6: the pass's counter, the planned writes and their push with its verdicts.
Result<void> push_register_writes(LanePass& pass);
// Phases 7 to 9.
Result<void> run_transfers(LanePass& pass);

}  // namespace tovel::sync
