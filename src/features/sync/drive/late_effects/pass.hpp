// The late-effects pass. Registry application changes sync.db at once and leaves behind what must
// touch the vault folder or wait: this pass retries the refused entries, reports notes and
// superseded deletes, runs the effect phases, and ships the registry frames they journaled, turn
// after turn while new effects keep arriving and the round's time allows.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "features/sync/drive/late_effects/scope.hpp"

namespace tovel::sync {

// Runs the effect phases once, in order: displacements, pending moves, interrupted purges, peer
// deletes. Seqs of registry frames the phases mint join `journaled`; registry frames served while
// they push join `accumulator`. Without the scope's vault folder only the purges run.
Result<void> apply_late_effects(LateEffectsScope& scope, const std::vector<Displacement>& displacements,
                                std::uint64_t registry_at, std::vector<std::uint64_t>& journaled,
                                LateEffects& accumulator);

// Empties the accumulator unless the round's time runs out; the budget is read once per turn,
// before the turn's work, so a pass that starts late still runs one full turn. What is left then
// is reported as a "(registry)" failure and the pass succeeds.
Result<void> drain_late_effects(LateEffectsScope& scope, LateEffects& accumulator, bool log_superseded);

// Superseded deletes become path notices of kind 1 with their info record (dropped when
// `log_superseded` is false, as on a vault's first sync); notes become "(registry)" failures.
Result<void> report_late_effect_notes(SyncState& state, std::string_view local_id, const LateEffects& effects,
                                      bool log_superseded, std::vector<PageFailure>& failures);

// For a leg that ran the drain on an ending round: a failure is logged and dropped; never fails.
void log_ending_drain_failure(const Result<void>& drained);

}  // namespace tovel::sync
