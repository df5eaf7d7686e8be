#pragma once
// One vault transfer at a time, cancellable until it commits. The transfer lock is held for the
// whole of a transfer task; the slot, behind its own small lock, names the running transfer and
// whether a cancel was asked for or its commit point passed. The activity entry of the running
// transfer shows its operation id as the cancel token until the commit point.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/activity/activity.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

enum class TransferState : std::uint8_t { Running, CancelRequested, Committing };

struct TransferSlotView {
  std::optional<std::string> operation;
  TransferState state = TransferState::Running;
};

// Held by a transfer task from its start to its end, so that transfers run one after the other.
std::mutex& transfer_lock();

// "transfer-" and a process-wide counter that starts at 0.
std::string next_transfer_operation_id();

// The slot now (for the activity's readers and tests).
TransferSlotView transfer_slot_view();

// The body of `sync_cancel_transfer`: marks the running transfer with this id as cancelled; any
// other id, or a transfer past its commit point, changes nothing.
void request_transfer_cancel(std::string_view operation);

// The slot names this transfer, running; its activity shows the id as its cancel token.
void register_transfer(std::string_view operation, ActivityHandle& activity);
void unregister_transfer();
// Whether the slot holds this transfer with a cancel asked for (checked before each batch).
bool transfer_cancel_requested(std::string_view operation);
// `TransferCancelled` when a cancel was asked for; otherwise the transfer passes its commit point:
// later cancels are ignored and the activity drops its cancel token.
Result<void> commit_transfer_or_cancel(std::string_view operation, ActivityHandle& activity);

// The far side of the transfer (export: the destination; import: the package) as the entry's
// detail.
void set_activity_path(ActivityHandle& activity, const std::filesystem::path& path);

}  // namespace tovel::sync
