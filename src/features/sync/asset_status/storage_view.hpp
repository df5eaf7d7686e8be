#pragma once
// The sync side of a vault's storage figures: whether sync is on, each note's pending state, and
// every asset record with its status, each path under the record that owns it.

#include <optional>
#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/vaults/services.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Without this device's actor there is no session information and no note registry.
Result<vaults::StorageSyncView> storage_sync_view(SyncDb& db, SyncState& state, std::string_view vault,
                                                  std::optional<ActorId> device_actor);

}  // namespace tovel::sync
