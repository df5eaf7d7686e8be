/*
 * Keeps the books around each asset transfer. begin_asset_transfer marks the path in flight and
 * hands out a guard; the guard takes the mark away on complete, on release or at its own end,
 * whichever comes first, and only complete raises the tally's done count. The guard points at the
 * tally it was given, so the tally must outlive it.
 */
#include "features/sync/drive/assets/moving.hpp"

#include "features/sync/drive/assets/asset_text.hpp"
#include <utility>

#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::moving";

// Compares before subtracting because unsigned arithmetic would wrap: 3 less 5 gives 0 here, not
// 4294967294.
std::uint32_t less_floored(std::uint32_t a, std::uint64_t b) { return a > b ? static_cast<std::uint32_t>(a - b) : 0; }

}  // namespace

void clear_asset_in_flight(SyncState& state, std::string_view vault, std::string_view path) {
  if (auto cleared = state.clear_asset_in_flight(vault, path); !cleared) {
    log::warn(kTarget, "could not clear an asset's in-flight mark; it will clear on the next round's snapshot",
              {{"local_id", vault}, {"path", path}, {"error", cleared.error().message()}});
  }
}

void TransferTally::log_summary() const {
  if (planned == 0) return;
  // Summed in 64 bits so that four 32-bit counters cannot wrap. With done 7, uploaded 3, fetched 2
  // and failed 1 the sum is 6, and one transfer is logged as skipped.
  const std::uint64_t counted = std::uint64_t{uploaded} + fetched + replaced + failed;
  log::info(kTarget, "asset transfers this round",
            {{"local_id", vault},
             {"planned", planned},
             {"uploaded", uploaded},
             {"fetched", fetched},
             {"replaced", replaced},
             {"failed", failed},
             {"skipped", less_floored(done, counted)},
             {"deferred", less_floored(planned, done)}});
}

// Ownership of the mark moves along: the source's marked_ turns false, so its destructor leaves
// the path in flight for the new guard.
AssetTransferGuard::AssetTransferGuard(AssetTransferGuard&& other) noexcept
    : tally_(other.tally_),
      path_(std::move(other.path_)),
      total_(other.total_),
      transferred_(other.transferred_),
      marked_(std::exchange(other.marked_, false)) {}

AssetTransferGuard::~AssetTransferGuard() { release(); }

void AssetTransferGuard::report_progress() const {
  if (!tally_->progress) return;
  tally_->progress(AssetProgressReport{path_, transferred_, total_, tally_->done, tally_->planned});
}

void AssetTransferGuard::complete() {
  // A guard already completed or released stops here, so one transfer is counted at most once.
  if (!marked_) return;
  transferred_ = total_;
  ++tally_->done;
  release();
  report_progress();
}

void AssetTransferGuard::release() {
  if (!marked_) return;
  marked_ = false;
  clear_asset_in_flight(tally_->state, tally_->vault, path_);
}

Result<AssetTransferGuard> begin_asset_transfer(TransferTally& tally, std::string path, std::uint64_t total) {
  // Must succeed before a guard exists, since a guard starts with marked_ true and would clear a
  // mark that was never set.
  if (auto marked = tally.state.set_asset_in_flight(tally.vault, path, true); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  AssetTransferGuard guard(tally, std::move(path), total);
  guard.report_progress();
  return guard;
}

Result<AssetCause> note_asset_transfer_failure(AppError failure, std::string_view vault, const AssetId& asset,
                                               std::string_view path, const RoundScopedTest& round_scoped) {
  // With no test given, a failure is charged to the asset whatever its kind.
  if (round_scoped && round_scoped(failure)) return std::unexpected(std::move(failure));
  const std::string asset_text = asset_id_debug(asset);
  log::warn(kTarget, "asset transfer failed; the row degrades to `failed`",
            {{"local_id", vault}, {"asset", asset_text}, {"path", path}, {"error", failure.message()}});
  return AssetCause::TransferFailed;
}

}  // namespace tovel::sync
