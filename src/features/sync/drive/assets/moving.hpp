#pragma once
// The bookkeeping of asset bytes on the move: the in-flight marks the status reads while a
// transfer runs, the progress reports of each transfer, the per-pass tally and its summary, and
// the note of one asset's failed transfer.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// One report of a moving asset; the receiver adds the vault and emits it.
struct AssetProgressReport {
  std::string path;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  friend bool operator==(const AssetProgressReport&, const AssetProgressReport&) = default;
};
using AssetProgressCallback = std::function<void(AssetProgressReport)>;

// Removes the path from the vault's in-flight set; a failure is logged, not returned (the mark then
// clears with the next round's snapshot).
void clear_asset_in_flight(SyncState& state, std::string_view vault, std::string_view path);

// The transfers of one pass of the asset lane.
struct TransferTally {
  SyncState& state;
  std::string vault;
  AssetProgressCallback progress;
  std::uint64_t transferred = 0;  // bytes moved in this pass
  std::uint32_t done = 0;
  std::uint32_t planned = 0;  // uploads plus fetches
  std::uint32_t uploaded = 0;
  std::uint32_t fetched = 0;
  std::uint32_t replaced = 0;
  std::uint32_t failed = 0;

  // "asset transfers this round" with the counters, skipped and deferred; nothing when nothing
  // was planned.
  void log_summary() const;
};

// One asset's transfer: its path is in flight from begin_asset_transfer to complete or release
// (or the guard's end, which releases).
class AssetTransferGuard {
 public:
  AssetTransferGuard(AssetTransferGuard&& other) noexcept;
  AssetTransferGuard& operator=(AssetTransferGuard&&) = delete;
  AssetTransferGuard(const AssetTransferGuard&) = delete;
  AssetTransferGuard& operator=(const AssetTransferGuard&) = delete;
  ~AssetTransferGuard();

  const std::string& path() const { return path_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t transferred() const { return transferred_; }
  // Adds a moved part's length; the caller adds it to the tally too and then reports.
  void add_transferred(std::uint64_t bytes) { transferred_ += bytes; }

  void report_progress() const;
  // Counts the transfer done, clears the mark and reports all bytes moved.
  void complete();
  // Clears the mark without counting the transfer.
  void release();

 private:
  friend Result<AssetTransferGuard> begin_asset_transfer(TransferTally& tally, std::string path, std::uint64_t total);
  AssetTransferGuard(TransferTally& tally, std::string path, std::uint64_t total)
      : tally_(&tally), path_(std::move(path)), total_(total) {}

  TransferTally* tally_;
  std::string path_;
  std::uint64_t total_ = 0;
  std::uint64_t transferred_ = 0;
  bool marked_ = true;
};

// Marks the path in flight (a poisoned state fails the call and nothing else happens) and reports
// none of `total` bytes moved.
Result<AssetTransferGuard> begin_asset_transfer(TransferTally& tally, std::string path, std::uint64_t total);

// Whether an error ends the whole round rather than one asset's transfer.
using RoundScopedTest = std::function<bool(const AppError&)>;

// A round-scoped failure is handed back; any other is logged and becomes the asset's cause
// "transfer-failed".
Result<AssetCause> note_asset_transfer_failure(AppError failure, std::string_view vault, const AssetId& asset,
                                               std::string_view path, const RoundScopedTest& round_scoped);

}  // namespace tovel::sync
