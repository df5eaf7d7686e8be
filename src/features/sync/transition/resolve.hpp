#pragma once
// Carrying out, or resuming, a vault's open lineage transition until it is settled, replaced by a
// successor transition, or left open for a later attempt. The same entry serves the first attempt
// and every resume after a crash, a lost reply or a failed call, since every transition is staged
// before its relay call and its relay step is marked once the relay confirmed it.
//
// Runs on the sync thread only. No lock is held across a relay call: the relay client's lock is
// taken per call, the stores' locks inside their own operations.
#include <optional>

#include "features/sync/state/transition.hpp"
#include "features/sync/transition/outcome.hpp"

namespace tovel::sync {

// `expected` is the target generation the user confirmed (only a rejoin request passes one).
Result<TransitionOutcome> resolve_lineage_transition(TransitionContext& c, const std::optional<VaultId>& expected);

}  // namespace tovel::sync
