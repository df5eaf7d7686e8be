/*
 * Keeps the process-wide record of the running transfer and its cancel state, all of it read and
 * written under the slot's mutex. A transfer registers its id, polls for a cancel while it works,
 * passes the commit point once, and unregisters at the end. The transfer lock is a separate mutex,
 * which nothing here acquires.
 */
#include "features/sync/transfer/slot.hpp"

#include <atomic>

#include "kernel/fs/fs.hpp"

namespace tovel::sync {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<std::string> operation;
  TransferState state = TransferState::Running;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: a transfer may still run while the process ends
  return *s;
}

// Relaxed order is enough: the ids only have to differ, and no other data is published through the
// counter.
std::atomic<std::uint64_t> next_operation{0};

}  // namespace

std::mutex& transfer_lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::string next_transfer_operation_id() {
  return "transfer-" + std::to_string(next_operation.fetch_add(1, std::memory_order_relaxed));
}

// Both fields are copied under one lock, so the id and the state belong to the same moment.
TransferSlotView transfer_slot_view() {
  std::lock_guard lock(slot().mutex);
  return {slot().operation, slot().state};
}

void request_transfer_cancel(std::string_view operation) {
  std::lock_guard lock(slot().mutex);
  // An empty slot equals no id, so a cancel that arrives after unregistering has no effect.
  if (slot().operation == operation && slot().state == TransferState::Running) {
    slot().state = TransferState::CancelRequested;
  }
}

void register_transfer(std::string_view operation, ActivityHandle& activity) {
  {
    // The inner scope releases the slot's mutex before the activity is called, so the two are not
    // held together.
    std::lock_guard lock(slot().mutex);
    slot().operation = std::string(operation);
    slot().state = TransferState::Running;
  }
  activity.set_cancellable(std::string(operation));
}

void unregister_transfer() {
  std::lock_guard lock(slot().mutex);
  slot().operation.reset();
  slot().state = TransferState::Running;
}

bool transfer_cancel_requested(std::string_view operation) {
  std::lock_guard lock(slot().mutex);
  return slot().operation == operation && slot().state == TransferState::CancelRequested;
}

Result<void> commit_transfer_or_cancel(std::string_view operation, ActivityHandle& activity) {
  {
    // Testing for a cancel and entering Committing happen under one lock. A cancel therefore comes
    // either before, and is honoured here, or after, and finds a state other than Running.
    std::lock_guard lock(slot().mutex);
    if (slot().operation == operation && slot().state == TransferState::CancelRequested) {
      return std::unexpected(AppError::transfer_cancelled());
    }
    slot().state = TransferState::Committing;
  }
  // The registry announces nothing for the token itself; a kind change announces the entry again.
  if (activity.clear_cancellable() == ClearCancellable::Cleared) activity.set_determinate();
  return {};
}

void set_activity_path(ActivityHandle& activity, const std::filesystem::path& path) {
  activity.set_detail(utf8_lossy(path.native()));
}

}  // namespace tovel::sync
