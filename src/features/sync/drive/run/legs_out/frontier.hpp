// The frontier leg, the last of every pass: the frontier check when a fork-check demand of the
// heartbeat stands for the vault (its outcome, or none, left for the next heartbeat), then the
// round's outcome in the vault's entry (its final progress, when it synced, the page failure the
// status shows), the round stage back to idle and the eviction that closes the round.
#pragma once

#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// `registry` is the round's registry state (none when the registry restore did not run); what it
// holds for pushing counts toward the closing eviction's budget. Fails only when the sync state's
// entries or heartbeat part are poisoned.
Result<LegFlow> run_frontier_leg(const RoundContext& context, RoundState& round, const RegistryState* registry);

// The leg-table form: the registry state is the pass's.
Leg make_frontier_leg();

}  // namespace tovel::sync
