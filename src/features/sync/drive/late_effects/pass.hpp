// The late-effects pass. Registry application changes sync.db at once and leaves behind what must
// touch the vault folder or wait: this pass retries the refused entries, reports notes and
// superseded deletes, runs the effect phases, and ships the registry frames they journaled, turn
// after turn while new effects keep arriving and the round's time allows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/registry/late_effects.hpp"
#include "features/sync/drive/run/page_failure.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

// Path -> content hash of the bytes the local ingest committed this round (the ingest's own map).
using PageMap = std::map<std::string, std::uint64_t, std::less<>>;

// The path notes and budget messages are reported under.
inline constexpr std::string_view kRegistryFailurePath = "(registry)";

// What the pass works on, all owned by the caller, who holds the relay client for the whole pass.
struct LateEffectsScope {
  SyncDb& db;
  SyncState& state;
  std::string local_id;
  VaultId vault{};
  std::uint64_t actor = 0;
  KeyView key;
  RegistryState& registry;
  ResidentPages& pages;
  const PageMap& page_map;
  std::vector<PageFailure>& failures;
  RelayVaultContext& relay;
  const RoundClock& clock;
  RandomBytes& random;
};

// Runs the effect phases once, in order: displacements, pending moves, interrupted purges, peer
// deletes. Seqs of registry frames the phases mint join `journaled`; registry frames served while
// they push join `accumulator`. No phase exists yet, so the pass runs none of them.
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

// The failure policy the effect phases share for one item that failed (the store query listing a
// phase's items is not an item: its error ends the pass as it is). A round-scoped failure is
// logged with the phase's abort sentence and returned; any other is logged with its continue
// sentence, appended as the item's page failure, and the phase goes on.
struct PhaseSentences {
  std::string_view abort;
  std::string_view go_on;
  std::string_view field;  // "path" or "page"
};
Result<void> phase_item_failed(const PhaseSentences& sentences, std::string_view item, std::string path,
                               const AppError& error, std::vector<PageFailure>& failures);

// For a leg that ran the drain on an ending round: a failure is logged and dropped; never fails.
void log_ending_drain_failure(const Result<void>& drained);

}  // namespace tovel::sync
