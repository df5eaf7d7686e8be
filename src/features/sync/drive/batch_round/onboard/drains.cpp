#include "features/sync/drive/batch_round/onboard/drains.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/batch_round/repair/repair.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::onboard";

enum class Drain : std::uint8_t { Repair, Onboarding };

std::string_view cursor_label(Drain drain) {
  return drain == Drain::Repair ? kRepairCursorLabel : kOnboardingCursorLabel;
}

// The snapshots the answers reference, downloaded in chunks of at most one blob-read batch. A page
// whose reference kept changing meanwhile is failed alone; every other misfit ends the leg.
Result<void> download_snapshots(DrainScope& scope, BlobSource& source, std::span<const batch::PageResult> results,
                                std::map<PageId, FetchedBlob>& blobs, std::map<PageId, AppError>& failed) {
  std::vector<BlobWork> work;
  for (const batch::PageResult& result : results) {
    if (auto ref = snapshot_ref_of_result(result)) work.push_back(BlobWork{ref->page, ref->ref});
  }
  for (std::size_t at = 0; at < work.size(); at += kBlobReadBatch) {
    const std::size_t take = std::min(kBlobReadBatch, work.size() - at);
    auto fetched = fetch_page_blobs(source, std::span<const BlobWork>(work).subspan(at, take));
    if (!fetched) {
      // The churn sentence is the one per-page outcome of a fetch; it names the page.
      const bool churn = std::ranges::any_of(std::span<const BlobWork>(work).subspan(at, take), [&](const BlobWork& w) {
        if (fetched.error().message() != download_churn_error(w.page).message()) return false;
        failed.insert_or_assign(w.page, fetched.error());
        return true;
      });
      if (!churn) return fail<void>(std::move(fetched.error()));
      continue;
    }
    for (FetchedBlob& blob : *fetched) blobs.insert_or_assign(blob.page, std::move(blob));
  }
  (void)scope;
  return {};
}

struct PageDrained {
  std::vector<PageId> asked;
  PageFailures failures;
};

// Steps of one page with both locks held: its ask, the exchange, the intake and the pending and
// descent drains that carry it to its end.
Result<PageDrained> drain_one_page(DrainScope& scope, Drain drain, const PageId& page, const DrainOverrides& overrides) {
  PageDrained out;
  std::vector<PageLeg> asks;
  if (page != PageId{}) {
    if (drain == Drain::Repair) {
      auto leg = build_repair_leg(scope, page);
      if (!leg) return fail<PageDrained>(std::move(leg.error()));
      if (*leg) asks.push_back(std::move(**leg));
    } else {
      PageLeg leg;
      leg.page = page;
      leg.have = VersionVector{};
      leg.want_snapshot = true;
      asks.push_back(std::move(leg));
    }
  }
  PendingLegs legs;
  for (const PageLeg& leg : asks) {
    legs.entries.try_emplace(leg.page);
    out.asked.push_back(leg.page);
  }
  if (asks.empty()) return out;

  auto answers = send_targeted_batches(scope.relay, scope.db, scope.local_id, scope.vault, std::move(asks));
  if (!answers) return fail<PageDrained>(std::move(answers.error()));
  const std::vector<batch::PageResult>& results = answers->results;
  const std::set<PageId>& truncated = answers->truncated;

  std::map<PageId, FetchedBlob> snapshots;
  std::map<PageId, AppError> settled;
  if (drain == Drain::Onboarding) {
    std::unique_ptr<BlobSource> blobs = overrides.blob_source
                                            ? overrides.blob_source(scope.relay, scope.vault)
                                            : std::make_unique<RelayBlobSource>(scope.relay, scope.vault);
    if (auto r = download_snapshots(scope, *blobs, results, snapshots, settled); !r) {
      return fail<PageDrained>(std::move(r.error()));
    }
  }

  std::set<PageId> done;
  auto settle = [&](const PageId& id, AppError error) {
    done.insert(id);
    legs.failures.emplace_back(id, std::move(error));
  };
  for (const batch::PageResult& result : results) {
    if (truncated.contains(result.page) || done.contains(result.page)) continue;
    if (auto r = check_compaction_republish(scope.db, scope.local_id, result.page, result.server_vv,
                                            result.prune_floor);
        !r) {
      return fail<PageDrained>(std::move(r.error()));
    }
    auto entry = legs.entries.find(result.page);
    if (entry == legs.entries.end()) {
      return fail<PageDrained>(AppError::sync("relay answered page " + page_id_debug(result.page) +
                                              ", which this lane never asked about"));
    }
    if (auto churned = settled.find(result.page); churned != settled.end()) {
      settle(result.page, std::move(churned->second));
      continue;
    }
    if (auto snapshot = snapshots.find(result.page); snapshot != snapshots.end()) {
      std::optional<FetchedBlob> held(std::move(snapshot->second));
      snapshots.erase(snapshot);
      auto seeded = seed_page_from_served_snapshot(scope, result.page, held);
      if (!seeded) return fail<PageDrained>(std::move(seeded.error()));
      if (*seeded) {
        settle(result.page, std::move(**seeded));
        continue;
      }
    }
    auto taken = ingest_drained_result(scope, entry->second, result, cursor_label(drain));
    if (!taken) return fail<PageDrained>(std::move(taken.error()));
    switch (taken->kind) {
      case DrainIngest::Kind::CaughtUp:
        done.insert(result.page);
        legs.summaries.insert_or_assign(result.page, result.summary);
        break;
      case DrainIngest::Kind::Again: legs.pending.push_back(result.page); break;
      case DrainIngest::Kind::Failed: settle(result.page, std::move(*taken->error)); break;
    }
  }
  // Truncated pages are still the relay's to serve.
  for (const PageId& id : truncated) {
    if (legs.entries.contains(id) && !done.contains(id) &&
        std::ranges::find(legs.pending, id) == legs.pending.end()) {
      legs.pending.push_back(id);
    }
  }

  auto pending = drain_pending_legs(scope, std::move(legs), cursor_label(drain));
  if (!pending) return fail<PageDrained>(std::move(pending.error()));
  out.failures = std::move(pending->failures);
  auto descent = drain_descent_legs(scope, pending->summaries);
  if (!descent) return fail<PageDrained>(std::move(descent.error()));
  for (auto& failure : *descent) out.failures.push_back(std::move(failure));
  return out;
}

// Step 9: the failure event and row of each asked page that failed, the row cleared for the rest.
Result<void> record_outcomes(DrainScope& scope, Drain drain, const PageDrained& drained) {
  const std::set<PageId> failed = failed_page_set(drained.failures);
  for (const PageId& page : drained.asked) {
    if (!failed.contains(page)) {
      if (auto r = clear_failure(scope.db, scope.local_id, page); !r) return r;
      continue;
    }
    const auto& error =
        std::ranges::find_if(drained.failures, [&](const auto& failure) { return failure.first == page; })->second;
    const std::string id = page_id_debug(page);
    const std::string text = error.message();
    if (drain == Drain::Repair) {
      log::warn(kTarget, "targeted repair failed; the page enters the durable failures set",
                {{"page", id}, {"error", text}});
    } else {
      auto path = path_for_page(scope.db, scope.local_id, page);
      if (!path) return fail<void>(std::move(path.error()));
      const std::string name = path->value_or("<no registered path>");
      log::warn(kTarget, "onboarding failed; the page enters the durable failures set",
                {{"page", id}, {"name", name}, {"error", text}});
    }
    if (auto r = note_failure(scope.db, scope.local_id, page); !r) return r;
  }
  return {};
}

Result<LegFlow> run_drain(const RoundContext& context, RoundState& round, Drain drain, std::uint64_t extra_bytes,
                          RoundProgress& progress, const DrainOverrides& overrides) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();
  const std::set<PageId>& pages = drain == Drain::Repair ? round.repair_pages : round.onboarding_pages;
  for (const PageId& page : pages) {
    auto budget = sum_other_vaults_residency(state, local, extra_bytes);
    if (!budget) return fail<LegFlow>(std::move(budget.error()));
    Result<void> outcome;
    auto locked = state.with_resident_pages([&](ResidentVaults& vaults) {
      ResidentPages& resident = vaults[local];
      auto guard = lock_relay_client(*context.inputs.relay);
      if (!guard) {
        outcome = fail<void>(std::move(guard.error()));
        return;
      }
      RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                      context.clock, context.root_id);
      DrainScope scope{relay.session, context.sync_db(), local, context.synced_vault,
                       PageRestore{context.synced_vault, context.device_actor, context.generation_key.view()},
                       resident, *budget, overrides.hooks};
      auto drained = drain_one_page(scope, drain, page, overrides);
      if (!drained) {
        outcome = fail<void>(std::move(drained.error()));
        return;
      }
      outcome = record_outcomes(scope, drain, *drained);
    });
    if (!locked) return fail<LegFlow>(std::move(locked.error()));
    if (!outcome) return fail<LegFlow>(std::move(outcome.error()));

    state.advance_round_progress(local, progress, context.inputs.hooks.progress);
    if (auto r = check_round_budget(state, context.sync_db(), context.clock, context.inputs.hooks.boundary, extra_bytes);
        !r) {
      return fail<LegFlow>(std::move(r.error()));
    }
    auto changed = vault_changed_mid_round(context.sync_db(), state, local, context.synced_vault);
    if (!changed) return fail<LegFlow>(std::move(changed.error()));
    if (*changed) {
      (void)state.clear_vault_progress(local);
      return LegFlow::Stop;
    }
  }
  return LegFlow::GoOn;
}

}  // namespace

Result<std::optional<AppError>> seed_page_from_served_snapshot(DrainScope& scope, const PageId& page,
                                                               const std::optional<FetchedBlob>& snapshot) {
  using Out = std::optional<AppError>;
  if (!snapshot) return Out{};
  auto page_failure = [](AppError error) -> Result<Out> {
    if (is_round_scoped_failure(error)) return fail<Out>(std::move(error));
    return Out(std::move(error));
  };
  auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page, scope.restore);
  if (!state) return page_failure(std::move(state.error()));
  auto seeded = seed_page_baseline_from_snapshot(scope.db, scope.local_id, **state, scope.restore.key, snapshot->blob);
  if (auto r = trim_resident_pages(scope.budget, scope.db, scope.local_id, scope.pages, {page}); !r) {
    return fail<Out>(std::move(r.error()));
  }
  if (!seeded) return page_failure(std::move(seeded.error()));
  return Out{};
}

Result<LegFlow> drain_onboarding_and_repair(const RoundContext& context, RoundState& round,
                                            const DrainOverrides& overrides, std::uint64_t extra_bytes) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();
  auto paths = registered_paths(context.sync_db(), local);
  if (!paths) return fail<LegFlow>(std::move(paths.error()));
  std::set<PageId> waiting = round.repair_pages;
  waiting.insert(round.onboarding_pages.begin(), round.onboarding_pages.end());
  waiting.insert(round.owed_snapshots.begin(), round.owed_snapshots.end());
  const auto clamp32 = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  };
  RoundProgress& progress = round.progress;
  progress = RoundProgress{};
  progress.total = clamp32(paths->size());
  progress.synced = waiting.size() > progress.total ? 0 : progress.total - clamp32(waiting.size());
  state.report_round_progress(local, progress, context.inputs.hooks.progress);

  for (const Drain drain : {Drain::Repair, Drain::Onboarding}) {
    auto flow = run_drain(context, round, drain, extra_bytes, progress, overrides);
    if (!flow || *flow == LegFlow::Stop) return flow;
  }
  if (round.swept) {
    if (auto r = record_vault_after_drains(state, local); !r) return fail<LegFlow>(std::move(r.error()));
  }
  return LegFlow::GoOn;
}

void place_drain_leg(RoundLegs& legs, DrainOverrides overrides) {
  legs[static_cast<std::size_t>(LegSlot::Drains)] = [overrides = std::move(overrides)](
                                                        const RoundContext& context, RoundState& round,
                                                        PassData& pass) -> Result<LegFlow> {
    const auto* registry = std::any_cast<RegistryState>(&pass.registry_state);
    const std::uint64_t extra = registry != nullptr ? estimate_page_push_bytes(*registry) : 0;
    return drain_onboarding_and_repair(context, round, overrides, extra);
  };
}

}  // namespace tovel::sync
