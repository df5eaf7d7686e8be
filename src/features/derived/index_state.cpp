/*
 * Remembers per vault whether its index was reconciled in this run and which graph epoch it has
 * reached, all of it in memory. A caller of the reconcile either claims the vault in the in-flight
 * set or sleeps until the claim is dropped, then checks the mark again. The claim holder walks the
 * vault, passes the summary to capture and only then sets the mark. The marks, the epochs and the
 * in-flight set each have their own lock.
 */
#include "features/derived/index_state.hpp"

#include "kernel/command/command.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::derived {

AppError index_state_lock_poisoned() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "index state lock poisoned"));
}

Result<bool> IndexState::is_reconciled(std::string_view vault_id) {
  auto guard = reconciled_.lock();
  if (!guard) return std::unexpected(index_state_lock_poisoned());
  return (*guard)->contains(vault_id);
}

Result<void> IndexState::mark_reconciled(std::string_view vault_id) {
  auto guard = reconciled_.lock();
  if (!guard) return std::unexpected(index_state_lock_poisoned());
  (*guard)->emplace(vault_id);
  return {};
}

Result<std::uint64_t> IndexState::graph_epoch(std::string_view vault_id) {
  auto guard = graph_epochs_.lock();
  if (!guard) return std::unexpected(index_state_lock_poisoned());
  const auto it = (*guard)->find(vault_id);
  // A vault without a bump reads as 0, and reading adds no entry.
  return it == (*guard)->end() ? 0 : it->second;
}

Result<std::uint64_t> IndexState::bump_graph_epoch(std::string_view vault_id) {
  auto guard = graph_epochs_.lock();
  if (!guard) return std::unexpected(index_state_lock_poisoned());
  auto it = (*guard)->try_emplace(std::string(vault_id), 0).first;
  return ++it->second;
}

std::size_t IndexState::waiters_for_tests() {
  std::lock_guard lock(flight_mutex_);
  return waiters_;
}

void IndexState::poison_for_tests() {
  if (auto guard = reconciled_.lock()) guard->poison();
}

Result<void> IndexState::ensure_reconciled(CacheDb& cache, const CaptureContext& capture, std::string_view vault_id,
                                           const std::filesystem::path& root, const IndexProgress& progress) {
  // Become the one reconcile of this vault, or wait for the one running and look again.
  for (;;) {
    auto done = is_reconciled(vault_id);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    std::unique_lock lock(flight_mutex_);
    if (!in_flight_.contains(vault_id)) {
      in_flight_.emplace(vault_id);
      break;
    }
    // A waiter goes round the loop instead of returning, since the reconcile it waited for may
    // have failed; the vault is then unmarked and one waiter takes over the claim.
    ++waiters_;
    flight_done_.wait(lock, [&] { return !in_flight_.contains(vault_id); });
    --waiters_;
  }
  // Drops the claim on every way out, errors and exceptions included; a claim left behind would
  // keep waiters asleep for good. On success the mark is set before this runs, so woken waiters
  // find it. All are notified because waiters for different vaults share one condition variable.
  struct Landing {
    IndexState& self;
    std::string_view vault_id;
    ~Landing() {
      {
        std::lock_guard lock(self.flight_mutex_);
        if (auto it = self.in_flight_.find(vault_id); it != self.in_flight_.end()) self.in_flight_.erase(it);
      }
      self.flight_done_.notify_all();
    }
  } landing{*this, vault_id};

  // No IndexState lock is held here: the reconcile takes the cache lock, the capture the file write lock.
  auto summary = [&] {
    // The inner lambda ends this scope before the capture starts, so the reporter hears only the
    // walk.
    IndexProgressScope reporting(progress);
    return reconcile_index_in_cache_db(cache, vault_id, root);
  }();
  if (!summary) return std::unexpected(std::move(summary.error()));
  capture_reconciled_pages(capture, vault_id, root, *summary);
  return mark_reconciled(vault_id);
}

Result<void> IndexState::ensure_reconciled(AppHandle& app, CacheDb& cache, std::string_view vault_id,
                                           const std::filesystem::path& root) {
  return ensure_reconciled(cache, capture_context(app), vault_id, root, index_progress_events(app, vault_id));
}

}  // namespace tovel::derived
