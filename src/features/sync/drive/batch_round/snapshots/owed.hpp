#pragma once
// Snapshots the relay owes: a page the relay holds no starting point for gets its seed text sealed
// as the page's snapshot and uploaded, packed with others or in staged parts whose commits go
// through the batch push. What this process uploaded is remembered in the sync state; a page owed
// again after that has its slot probed instead, so that a relay that lost track of a snapshot it
// holds is not fed the same one every round.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

// A queue whose sealed bytes reach this many is uploaded before another snapshot joins it.
inline constexpr std::uint64_t kSnapshotFlushBytes = 1'044'480;

// Everything the step works with, all the caller's. The caller holds the relay client's lock; the
// sync-state lock is taken here only for the uploaded-snapshot set.
struct OwedSnapshotScope {
  RelayVaultContext& relay;
  SyncDb& db;
  SyncState& state;
  std::string_view local_id;
  const VaultId& vault;
  KeyView generation_key;
  RandomBytes& random;
  // The round's batch push, for the commits of staged snapshots.
  PushRegistryBatch push;
  std::uint64_t registry_at = 0;
};

// Sealed snapshots waiting to go up, with their running size.
struct SnapshotUploadQueue {
  std::vector<PageBlob> blobs;
  std::uint64_t sealed_bytes = 0;
};

// What the flushes of one step sorted out: pages now holding their snapshot on the relay, staged
// uploads still to commit (page and token), and whether a flush failed.
struct SnapshotFlushOutcome {
  std::vector<PageId> stored;
  std::vector<std::pair<PageId, std::string>> commits;
  bool failed = false;
};

// Uploads the queue (emptied either way) and sorts each verdict: stored and superseded drop the
// page's snapshot session, a refused page enters the failures set, a staged one joins the commits.
// The upload's own error comes back after the verdicts it reached are sorted. Once a flush has
// failed, later ones only empty the queue.
Result<void> flush_snapshot_uploads(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                    const VaultId& vault, SnapshotUploadQueue& queue, SnapshotFlushOutcome& outcome);

// Uploads a snapshot for each owed page, in order. A page with a staged snapshot session, or
// without a mapping, is skipped; one whose mapping has no seed heritage enters the failures set
// with a warning and the others go on.
Result<void> upload_owed_snapshots(const OwedSnapshotScope& scope, std::span<const PageId> owed);

}  // namespace tovel::sync
