#pragma once
// `IndexState`: which vaults had their index reconciled in this run of the
// program, and the graph epochs. The first query of a vault reconciles it
// (once, even when two first queries meet) and hands what changed while the
// program was not watching to page history.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "features/derived/capture.hpp"
#include "features/derived/index_progress.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {

class AppHandle;
class CacheDb;

namespace derived {

class IndexState {
 public:
  // Capture inbox: files waiting captures into the vault before a rescan reads it. Set at start-up
  // by the capture feature, before the state is shared; empty = no capture inbox.
  std::function<void(AppHandle& app, std::string_view vault_id)> capture_drain_bookkeeping;

  // Io "index state lock poisoned" once a holder failed midway.
  Result<bool> is_reconciled(std::string_view vault_id);
  Result<void> mark_reconciled(std::string_view vault_id);

  Result<std::uint64_t> graph_epoch(std::string_view vault_id);
  Result<std::uint64_t> bump_graph_epoch(std::string_view vault_id);

  // On the first call for a vault in this run: reconcile its index, capture the
  // changes, mark it. A call that meets a running reconcile of the same vault
  // waits for it instead of walking the vault again. A failure leaves the vault
  // unmarked, so the next query tries again. `progress` hears how far the walk has come.
  Result<void> ensure_reconciled(CacheDb& cache, const CaptureContext& capture, std::string_view vault_id,
                                 const std::filesystem::path& root, const IndexProgress& progress = {});
  Result<void> ensure_reconciled(AppHandle& app, CacheDb& cache, std::string_view vault_id,
                                 const std::filesystem::path& root);

  // Test seam: poisons the reconciled set as a failed holder would.
  void poison_for_tests();
  // Test seam: calls waiting for another call's reconcile right now.
  std::size_t waiters_for_tests();

 private:
  PoisonMutex<std::set<std::string, std::less<>>> reconciled_;
  PoisonMutex<std::map<std::string, std::uint64_t, std::less<>>> graph_epochs_;
  // The vaults whose first reconcile is running; no user code runs under this lock.
  std::mutex flight_mutex_;
  std::condition_variable flight_done_;
  std::set<std::string, std::less<>> in_flight_;
  std::size_t waiters_ = 0;
};

// Io "index state lock poisoned".
AppError index_state_lock_poisoned();

}  // namespace derived
}  // namespace tovel

namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::derived::IndexState> {
  static constexpr std::string_view value = "IndexState";
};
