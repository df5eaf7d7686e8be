#pragma once
// Compaction: once a page's frame log has grown a whole merkle leaf window past its floor, the
// page's engine state at a cut is sealed as one record that the relay keeps in place of the edits
// below it. The records go up in portions of about 1 MiB, staged ones are committed through the
// batch push, and a landed record covering this device's checkpoint becomes the new checkpoint,
// with the frames at or below its floor reclaimed. A page that owes the relay its checkpoint gets
// that checkpoint republished instead; one the relay refused for good is parked.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "features/sync/drive/batch_round/compaction/leg_scope.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

// The queue is uploaded once its sealed bytes reach this many.
inline constexpr std::uint64_t kCompactionFlushBytes = 1'044'480;

// A compaction built from a page's state: the cut, its floor and the encoded engine state.
struct StagedCompaction {
  VersionVector cut;
  VersionVector floor;
  Bytes state;
};

// One queued upload: a fresh seal, or a staged part session resumed as stored (`staged_session`
// set, the very bytes, nonce and token of the earlier round).
using CompactionUpload = PageBlob;

struct CompactionQueue {
  std::vector<CompactionUpload> uploads;
  std::uint64_t queued_bytes = 0;
  std::set<PageId> finish;                       // owed pages whose republish this leg carries
  std::map<PageId, StagedCompaction> staged;     // built this round, until the outcome is known
  std::vector<std::pair<PageId, std::string>> commits;  // staged uploads awaiting their commit
  std::optional<AppError> error;                 // the first upload error; later uploads send nothing
};

// The candidate cut when a compaction is due: some actor's floor can move a whole window past the
// base its forest starts at. Per actor of the advisory, the lower of the advisory and the forest's
// end. None when not due.
std::optional<VersionVector> due_compaction_cut(const PageState& page);

// The page's engine state at `cut`, built from its stored checkpoint (or its seed) and its stored
// frames at or below the cut.
Result<StagedCompaction> build_compaction(SyncDb& db, std::string_view local_id, const VaultId& vault,
                                          const PageId& page, ActorId actor, KeyView key, const VersionVector& cut);

// Stores the checkpoint, reclaims the frames at or below the floor, drops the forest's hashes below
// the floor and marks the page changed. The first store error comes back; what was done stays.
Result<void> apply_compaction_turnover(PageState& page, SyncDb& db, std::string_view local_id,
                                       const StagedCompaction& compaction);

// Parks the page's republish against its stored checkpoint's cut (an empty cut without one).
Result<void> park_republish_against_checkpoint(SyncDb& db, std::string_view local_id, const PageId& page);

// Uploads and empties the queue and settles every outcome; once an upload error is kept, the
// queue is emptied unsent.
Result<void> upload_compaction_queue(const CompactionScope& scope, ResidentPages& pages, CompactionQueue& queue);

// The leg: parked republishes probed, every candidate page queued (owed republishes, staged
// sessions resumed, due resident pages built), the queue uploaded in portions, staged uploads
// committed.
Result<void> run_compaction_leg(const CompactionScope& scope, ResidentPages& pages);

}  // namespace tovel::sync
