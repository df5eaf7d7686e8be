/*
 * Works off the side effects of registry application in turns. A turn takes the whole accumulator,
 * retries its refused entries, reports its notes, runs the effect phases and then ships the
 * registry frames that were journaled. Phases and shipping write new effects back into the same
 * accumulator, which is what the next turn works on, and an empty accumulator ends the loop. An
 * error returns at once, while a spent time budget ends the loop with success and reports whatever
 * is left as a failure.
 */
#include "features/sync/drive/late_effects/pass.hpp"

#include <fmt/format.h>
#include <utility>

#include "features/sync/db/pending.hpp"
#include "features/sync/drive/late_effects/deletes.hpp"
#include "features/sync/drive/late_effects/displacements.hpp"
#include "features/sync/drive/late_effects/moves.hpp"
#include "features/sync/drive/late_effects/purges.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

// Reaching the limit exactly already counts as spent.
bool time_spent(const RoundClock& clock) { return clock.elapsed() >= clock.limit; }

// Retries the refused entries while each try leaves fewer of them; what still loses is dropped.
// Everything the retries leave besides their refusals joins `set`.
Result<void> retry_refused(LateEffectsScope& scope, LateEffects& set) {
  std::vector<PageRegister> refused = std::exchange(set.refused, {});
  // Progress is measured by count: 3 refused entries that leave 2 get another try, and if those 2
  // leave 2 again the loop ends and both are dropped. A further try needs a shorter list, so the
  // loop is finite.
  while (!refused.empty()) {
    LateEffects fresh;
    for (const PageRegister& entry : refused) {
      if (auto r = apply_registry_entry(scope.registry, scope.db, scope.local_id, scope.key, entry, fresh,
                                        scope.random);
          !r) {
        return r;
      }
    }
    // The refusals are taken out before the merge, or they would land in `set` as well as in the
    // next try. The merge comes before the size check so that the effects of the last try are kept
    // too.
    std::vector<PageRegister> still = std::exchange(fresh.refused, {});
    merge_late_effects(set, fresh);
    if (still.size() >= refused.size()) break;
    refused = std::move(still);
  }
  return {};
}

}  // namespace

Result<void> apply_late_effects(LateEffectsScope& scope, const std::vector<Displacement>& displacements,
                                std::uint64_t registry_at, std::vector<std::uint64_t>& journaled,
                                LateEffects& accumulator) {
  if (scope.files != nullptr) {
    if (auto r = apply_displacements(scope, displacements, registry_at, journaled, accumulator); !r) return r;
    if (auto r = drain_pending_moves(scope); !r) return r;
  }
  if (auto r = replay_pending_purges(scope, registry_at, accumulator); !r) return r;
  if (scope.files != nullptr) return apply_peer_deletes(scope, registry_at, accumulator);
  return {};
}

Result<void> report_late_effect_notes(SyncState& state, std::string_view local_id, const LateEffects& effects,
                                      bool log_superseded, std::vector<PageFailure>& failures) {
  if (log_superseded) {
    for (const std::string& path : effects.superseded_deletes) {
      if (auto r = state.add_notice(local_id, SyncNotice{path, 1}); !r) return r;
      log::info(kTarget, "a local delete was superseded by a peer's live register", {{"path", path}});
    }
  }
  // Notes are reported whatever `log_superseded` says; the flag gates the superseded deletes
  // alone.
  for (const std::string& note : effects.notes) {
    failures.push_back(PageFailure{std::string(kRegistryFailurePath), note, std::nullopt, false});
  }
  return {};
}

Result<void> drain_late_effects(LateEffectsScope& scope, LateEffects& accumulator, bool log_superseded) {
  while (true) {
    if (late_effects_is_empty(accumulator)) return {};
    // With a limit of 60 s, a turn begun at 59 s and ending at 90 s is followed by one more if
    // effects are left; that one finds the time spent and is the last.
    const bool spent = time_spent(scope.clock);
    LateEffects set = std::exchange(accumulator, {});
    if (auto r = retry_refused(scope, set); !r) return r;
    if (auto r = report_late_effect_notes(scope.state, scope.local_id, set, log_superseded, scope.failures); !r) {
      return r;
    }
    auto at = registry_cursor(scope.db, scope.local_id);
    if (!at) return std::unexpected(std::move(at.error()));
    // Seqs already waiting in the set start this list and the phases add their own, so one
    // shipment covers both.
    std::vector<std::uint64_t> journaled = std::exchange(set.journaled, {});
    if (auto r = apply_late_effects(scope, set.displacements, *at, journaled, accumulator); !r) return r;
    // The moves list is not read: each move has its obligation in sync.db, which the pending-moves
    // phase drains.
    if (!journaled.empty()) {
      // The phases can be served registry frames while they push, so the cursor read before them
      // may be out of date; the shipment is armed at a fresh one.
      auto again = registry_cursor(scope.db, scope.local_id);
      if (!again) return std::unexpected(std::move(again.error()));
      if (auto r = ship_journaled_frames(scope, journaled, *again, accumulator); !r) return r;
    }
    if (!spent) continue;
    if (!late_effects_is_empty(accumulator)) {
      const std::string message = fmt::format(
          "the late-effects pass ended on the round's elapsed budget with {} moves, {} displacements, {} refused "
          "frames and {} journaled frames still to apply",
          accumulator.moves.size(), accumulator.displacements.size(), accumulator.refused.size(),
          accumulator.journaled.size());
      log::error(kTarget, message, {{"local_id", scope.local_id}});
      scope.failures.push_back(PageFailure{std::string(kRegistryFailurePath), message, std::nullopt, false});
    }
    return {};
  }
}

void log_ending_drain_failure(const Result<void>& drained) {
  if (drained) return;
  log::warn(kTarget, "the late-effects drain failed on an ending round", {{"error", drained.error().message()}});
}

}  // namespace tovel::sync
