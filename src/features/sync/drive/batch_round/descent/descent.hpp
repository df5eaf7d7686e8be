#pragma once
// Checking a page whose merkle summary disagrees with the relay's: the device asks the relay for
// the leaf hashes of each divergent actor over the stretch both hold, and compares them window by
// window with its own. The verdict explains the difference (the device is ahead, or the relay's
// bases moved under the exchange) or names where the relay's history contradicts its summary.
// Nothing is changed either way.

#include <optional>

#include "components/sync_protocol/merkle.hpp"
#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The descent entry of a page and the bases it asked from, which the check needs back.
struct DescentLeg {
  PageLeg leg;
  VersionVector from;
};

// The relay's summary in the form the local forest summarises to.
sync_protocol::MerkleSummaries relay_merkle_summaries(const batch::Summary& summary);

// None when every actor agrees; else an entry carrying only the page and a descent asking, per
// divergent actor, up to the local end from the larger of the two bases.
std::optional<DescentLeg> build_descent_leg(const PageId& page, const sync_protocol::MerkleForest& forest,
                                            const batch::Summary& relay_summary);

// The verdict on the relay's answer to a descent entry built from `forest` and `relay_summary`.
Result<void> repair_divergent_page(const sync_protocol::MerkleForest& forest, const batch::Summary& relay_summary,
                                   const VersionVector& from, const std::optional<batch::DescentResult>& answer);

}  // namespace tovel::sync
