/*
 * Takes in the asset registers a round received, then runs the asset lane with the relay client
 * locked. The outcome of the first step steers the second: the lane may withdraw only after an
 * answer that applied in full and was shorter than a whole page. Failures that concern assets
 * alone become an "assets" page failure and the round goes on; a round-scoped failure of the lane
 * ends it.
 */
#include <utility>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/assets/apply.hpp"
#include "features/sync/drive/assets/lane/lane.hpp"
#include "features/sync/drive/run/legs_lanes/lanes.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_lanes";

// The default type lets run_asset_leg call it bare; functions with another result name theirs.
template <class T = LegFlow>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// The lanes write into the vault folder under the file write lock and report to the disk-full
// bookkeeping; a round without either cannot run them.
Result<void> require_file_services(const RoundInputs& in) {
  // Must pass before the pointers are dereferenced. Both the register apply and the leg call it,
  // as the apply can also be called on its own.
  if (in.write_lock == nullptr || in.exhaustion == nullptr || in.account == nullptr) {
    return fail<void>(AppError::sync("the asset lane needs the file write lock, the disk-full state and the account store"));
  }
  return {};
}

AssetProgressCallback round_progress(const RoundContext& context) {
  const auto& hook = context.inputs.hooks.asset_progress;
  if (!hook) return {};
  // The hook is captured by reference, so the callback must not outlive the round's inputs; the
  // vault id is copied into it.
  return [&hook, local = context.local_id()](AssetProgressReport report) {
    hook(local, RoundHooks::AssetProgress{report.path, report.transferred_bytes, report.total_bytes, report.done,
                                          report.total});
  };
}

}  // namespace

// Two layers of failure. The outer one means that a file service is absent or a notice couldn't be
// stored, and run_asset_leg returns it as its own error. The inner one is the apply's result,
// which the leg records as a page failure before it carries on.
Result<Result<void>> apply_round_asset_registers(const RoundContext& context, const batch::AssetResponse& answer) {
  const RoundInputs& in = context.inputs;
  if (auto r = require_file_services(in); !r) return fail<Result<void>>(std::move(r.error()));
  const AssetApplyScope scope{.db = context.sync_db(),
                              .write_lock = *in.write_lock,
                              .exhaustion = *in.exhaustion,
                              .vault = context.local_id(),
                              .sync_id = context.synced_vault,
                              .asset_key = context.generation_key.view(),
                              .device_actor = context.device_actor,
                              .root = in.vault_folder,
                              .clock = in.clock};
  // Filled during the apply and read after it whether or not it succeeded, which is why `applied`
  // is held back until the notices are added.
  AssetApplyPaths paths;
  Result<void> applied =
      apply_asset_registers(scope, AssetRegisterPage{answer.records, answer.through}, paths, round_progress(context));
  // What was kept or restored before a failure is on disk already: the user hears of it either way.
  for (auto& path : paths.kept_under_tombstone) {
    if (auto r = context.state().add_notice(context.local_id(), SyncNotice{std::move(path), kAssetKeptNotice}); !r) {
      return fail<Result<void>>(std::move(r.error()));
    }
  }
  for (auto& path : paths.revived_over_own_delete) {
    if (auto r = context.state().add_notice(context.local_id(), SyncNotice{std::move(path), kAssetRestoredNotice}); !r) {
      return fail<Result<void>>(std::move(r.error()));
    }
  }
  return applied;
}

Result<LegFlow> run_asset_leg(const RoundContext& context, RoundState& round) {
  const RoundInputs& in = context.inputs;
  const std::string& local = context.local_id();
  if (auto r = require_file_services(in); !r) return fail(std::move(r.error()));
  // Taken before the cursor is read and the registers are applied, and moved into `relay`, which
  // lives until the leg returns.
  auto guard = lock_relay_client(*in.relay);
  if (!guard) return fail(std::move(guard.error()));
  RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                  context.clock, context.root_id);

  // Read ahead of the apply, so the lane gets the position as it stood before this round's
  // registers were taken in.
  auto cursor = registry_cursor(context.sync_db(), local);
  if (!cursor) return fail(std::move(cursor.error()));

  // Stays false when the round has no answer or the apply failed, and the lane then runs with
  // withdrawal off.
  bool caught_up = false;
  if (round.asset_answer) {
    auto noticed = apply_round_asset_registers(context, *round.asset_answer);
    if (!noticed) return fail(std::move(noticed.error()));
    if (const Result<void>& applied = *noticed; applied) {
      // A full page may have more behind it. An answer with exactly kAssetAnswerPage records
      // therefore leaves this false, even if nothing follows; one record fewer makes it true.
      caught_up = round.asset_answer->records.size() < kAssetAnswerPage;
    } else {
      log::warn(kTarget, "asset register apply failed; continuing with the rest",
                {{"local_id", local}, {"error", applied.error().message()}});
      round.page_failures.push_back(build_page_failure("assets", applied.error()));
    }
  }

  AssetLaneInputs lane{.relay = relay.session,
                       .db = context.sync_db(),
                       .account = *in.account,
                       .write_lock = *in.write_lock,
                       .exhaustion = *in.exhaustion,
                       .state = context.state(),
                       .vault = local,
                       .sync_id = context.synced_vault,
                       .asset_key = context.generation_key.view(),
                       .device_actor = context.device_actor,
                       .root = in.vault_folder,
                       .registry_at = *cursor,
                       .withdrawal_allowed = caught_up,
                       .progress = round_progress(context)};
  lane.clock = in.clock;
  if (auto ran = run_asset_lane(lane); !ran) {
    // Tested before the failure is filed under "assets": a round-scoped error has to reach the
    // caller as an error, since GoOn would let the later legs run.
    if (is_round_scoped_failure(ran.error())) {
      log::warn(kTarget, "round-scoped failure in the asset lane; aborting the round",
                {{"local_id", local}, {"error", ran.error().message()}});
      return fail(std::move(ran.error()));
    }
    log::warn(kTarget, "asset lane failed; continuing with the rest", {{"local_id", local}, {"error", ran.error().message()}});
    round.page_failures.push_back(build_page_failure("assets", ran.error()));
  }
  return LegFlow::GoOn;
}

}  // namespace tovel::sync
