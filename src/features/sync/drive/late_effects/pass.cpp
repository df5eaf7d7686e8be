#include "features/sync/drive/late_effects/pass.hpp"

#include <deque>
#include <fmt/format.h>
#include <utility>

#include "features/sync/db/pending.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

bool time_spent(const RoundClock& clock) { return clock.elapsed() >= clock.limit; }

// Retries the refused entries while each try leaves fewer of them; what still loses is dropped.
// Everything the retries leave besides their refusals joins `set`.
Result<void> retry_refused(LateEffectsScope& scope, LateEffects& set) {
  std::vector<PageRegister> refused = std::exchange(set.refused, {});
  while (!refused.empty()) {
    LateEffects fresh;
    for (const PageRegister& entry : refused) {
      if (auto r = apply_registry_entry(scope.registry, scope.db, scope.local_id, scope.key, entry, fresh,
                                        scope.random);
          !r) {
        return r;
      }
    }
    std::vector<PageRegister> still = std::exchange(fresh.refused, {});
    merge_late_effects(set, fresh);
    if (still.size() >= refused.size()) break;
    refused = std::move(still);
  }
  return {};
}

// Ships the seqs through the round's batch push; registry frames the relay serves meanwhile are
// applied into the accumulator.
Result<void> ship_journaled(LateEffectsScope& scope, std::vector<std::uint64_t> seqs, LateEffects& accumulator) {
  if (seqs.empty()) return {};
  auto at = registry_cursor(scope.db, scope.local_id);
  if (!at) return std::unexpected(std::move(at.error()));
  BatchRegistryPusher pusher(page_batch_registry_push(scope.relay, scope.db, scope.local_id, scope.vault,
                                                      PushRegistry{scope.registry, scope.key, scope.random},
                                                      accumulator),
                             *at);
  std::deque<std::uint64_t> journal(seqs.begin(), seqs.end());
  return journaled_registry_frames(pusher, scope.db, scope.local_id, scope.actor, scope.key, journal, scope.registry,
                                   scope.random);
}

}  // namespace

Result<void> apply_late_effects(LateEffectsScope&, const std::vector<Displacement>&, std::uint64_t,
                                std::vector<std::uint64_t>&, LateEffects&) {
  // The phases (displacements, pending moves, interrupted purges, peer deletes) join here in that
  // order. Until they do, displacements, move obligations, purges and tombstones stay where
  // registry application left them, in sync.db, for the pass that has the phases.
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
  for (const std::string& note : effects.notes) {
    failures.push_back(PageFailure{std::string(kRegistryFailurePath), note, std::nullopt, false});
  }
  return {};
}

Result<void> drain_late_effects(LateEffectsScope& scope, LateEffects& accumulator, bool log_superseded) {
  while (true) {
    if (late_effects_is_empty(accumulator)) return {};
    const bool spent = time_spent(scope.clock);
    LateEffects set = std::exchange(accumulator, {});
    if (auto r = retry_refused(scope, set); !r) return r;
    if (auto r = report_late_effect_notes(scope.state, scope.local_id, set, log_superseded, scope.failures); !r) {
      return r;
    }
    auto at = registry_cursor(scope.db, scope.local_id);
    if (!at) return std::unexpected(std::move(at.error()));
    std::vector<std::uint64_t> journaled = std::exchange(set.journaled, {});
    if (auto r = apply_late_effects(scope, set.displacements, *at, journaled, accumulator); !r) return r;
    // The moves list is not read: each move has its obligation in sync.db, which the pending-moves
    // phase drains.
    if (auto r = ship_journaled(scope, std::move(journaled), accumulator); !r) return r;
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

Result<void> phase_item_failed(const PhaseSentences& sentences, std::string_view item, std::string path,
                               const AppError& error, std::vector<PageFailure>& failures) {
  if (is_round_scoped_failure(error)) {
    log::warn(kTarget, sentences.abort, {{sentences.field, item}, {"error", error.message()}});
    return std::unexpected(error);
  }
  log::warn(kTarget, sentences.go_on, {{sentences.field, item}, {"error", error.message()}});
  failures.push_back(build_page_failure(std::move(path), error));
  return {};
}

void log_ending_drain_failure(const Result<void>& drained) {
  if (drained) return;
  log::warn(kTarget, "the late-effects drain failed on an ending round", {{"error", drained.error().message()}});
}

}  // namespace tovel::sync
