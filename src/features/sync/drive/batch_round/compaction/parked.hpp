#pragma once
// Parked republishes: a republish the relay refused for good stays owed but is skipped, so the same
// sealed bytes are not sent every round. Once a round the relay is asked what compaction record it
// now holds for every parked page: an empty slot un-parks the page, a record past the cut it was
// refused against is folded into this device's checkpoint, and a record that has not moved leaves
// the page parked.

#include <optional>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/drive/batch_round/compaction/leg_scope.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

// The cut a compaction reference names; a reference without one is refused.
Result<VersionVector> compaction_ref_cut(const batch::BlobRef& ref);

// Whether `a` names a greater seq than `b` for some actor (a missing actor counts as 0).
bool cut_exceeds(const VersionVector& a, const VersionVector& b);

enum class FoldOutcome : std::uint8_t { Folded, NothingToFold };

// Joins the relay's record with the stored checkpoint and stores the joined checkpoint, the
// frames pruned at its floor and the frontier raised to it; every write comes after every read,
// open and the join. No stored checkpoint: nothing to fold.
Result<FoldOutcome> fold_relay_compaction(const CompactionScope& scope, const PageId& page, const batch::BlobRef& ref);

// The parked stage of the compaction leg.
Result<void> probe_parked_republishes(const CompactionScope& scope, ResidentPages& pages);

}  // namespace tovel::sync
