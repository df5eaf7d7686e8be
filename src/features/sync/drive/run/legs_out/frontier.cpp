/*
 * Closes a round: it runs the frontier check when one is demanded, then writes the round's result
 * into the shared sync state and frees resident pages. The check's outcome travels through that
 * state to the next heartbeat, so each run either stores a fresh one or takes the old one out.
 * Errors from the check and the eviction are logged and the leg goes on, while a failure to store
 * the outcome or the round's end fails it.
 */
#include "features/sync/drive/run/legs_out/frontier.hpp"

#include <algorithm>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/frontier_check/frontier_check.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_out";

using detail::fail;

// The inputs, then the check with the relay client held; the write capability is wiped when the
// hold ends.
Result<FrontierCheck> run_check(const RoundContext& context) {
  SyncDb& db = context.sync_db();
  // Read before the relay client is locked, so a failure here returns without ever taking the
  // lock.
  auto inputs = read_frontier_inputs(db, context.local_id(), context.synced_vault, context.device_actor,
                                     context.generation_key.view());
  if (!inputs) return fail<FrontierCheck>(std::move(inputs.error()));
  auto guard = lock_relay_client(*context.inputs.relay);
  if (!guard) return fail<FrontierCheck>(std::move(guard.error()));
  RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                  context.clock, context.root_id);
  return check_frontier(relay.session, db, context.local_id(), context.synced_vault, *inputs);
}

// The failure the status shows: the last one that is a name the file system refused, else the last.
SyncState::RoundEndFailures summarise_failures(const std::vector<PageFailure>& failures) {
  // The search runs from the back, so of several refused names the latest wins: with failures a
  // (refused), b (refused), c (other), b is shown and the count is still 3. The list must not be
  // empty, since back() is the fallback; the caller checks that.
  auto shown = std::find_if(failures.rbegin(), failures.rend(), [](const PageFailure& f) { return f.invalid_file_name; });
  const PageFailure& failure = shown != failures.rend() ? *shown : failures.back();
  return {failure.path + ": " + failure.detail,
          failure.invalid_file_name ? late_effect_error(failure.path) : late_effect_error(failure.path, failure.detail),
          failure.trace_id, static_cast<std::uint32_t>(failures.size())};
}

}  // namespace

Result<LegFlow> run_frontier_leg(const RoundContext& context, RoundState& round, const RegistryState* registry) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();

  std::optional<FrontierOutcome> passed;
  if (state.heartbeat_demand_pending(local)) {
    auto checked = run_check(context);
    if (!checked) {
      log::warn(kTarget, "the frontier check did not complete",
                {{"local_id", local},
                 {"vault", sync_protocol::encode_hex16(context.synced_vault)},
                 {"error", checked.error().message()}});
    } else if (auto* outcome = std::get_if<FrontierOutcome>(&*checked)) {
      passed = std::move(*outcome);
    }
  }
  // Only a check that passed this round leaves an outcome for the next heartbeat.
  if (passed) {
    if (auto r = state.put_frontier_outcome(local, std::move(*passed)); !r) return fail<LegFlow>(std::move(r.error()));
  } else if (auto r = state.take_frontier_outcome(local); !r) {
    return fail<LegFlow>(std::move(r.error()));
  }

  // The round is over: whatever it counted is synced.
  std::uint32_t total = 0;
  // With no entry or no progress in it the total stays 0, and 0 of 0 is reported.
  if (auto entry = state.read_vault(local); entry && *entry && (*entry)->progress) total = (*entry)->progress->total;
  state.report_round_progress(local, {total, total}, context.inputs.hooks.progress);

  // Stays empty when no page failed, and the round's end is then recorded without a failure.
  std::optional<SyncState::RoundEndFailures> failures;
  if (!round.page_failures.empty()) failures = summarise_failures(round.page_failures);
  if (auto r = state.record_round_end(local, unix_ms_of(context.inputs.clock->now()), std::move(failures)); !r) {
    return fail<LegFlow>(std::move(r.error()));
  }

  // A vault its lifecycle marked gone meanwhile keeps that mark.
  if (auto stage = state.round_stage(local); stage && *stage != 4) (void)state.set_round_stage(local, 0);

  const std::uint64_t extra = registry != nullptr ? estimate_page_push_bytes(*registry) : 0;
  // Runs last and only warns on failure, because the round's end is already recorded by now.
  if (auto evicted = evict_resident_pages(state, context.sync_db(), extra); !evicted) {
    log::warn(kTarget, "residency eviction skipped at the round boundary", {{"error", evicted.error().message()}});
  }
  return LegFlow::GoOn;
}

Leg make_frontier_leg() {
  return [](const RoundContext& context, RoundState& round, PassData& pass) -> Result<LegFlow> {
    // The pointer form of any_cast gives null instead of throwing when the pass holds no registry
    // state, and the leg then counts 0 extra bytes.
    return run_frontier_leg(context, round, std::any_cast<RegistryState>(&pass.registry_state));
  };
}

}  // namespace tovel::sync
