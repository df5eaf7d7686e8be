#pragma once
// The watcher's way into the lifecycle register: what another program deleted or renamed in the
// vault, recorded under the file write lock with the vault's seed phase and presence verdict.

#include <filesystem>
#include <string_view>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/lifecycle/lifecycle.hpp"
#include "features/watch/classify.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::sync {

// The batch's removals and renames as lifecycle events; the entries the watcher derived for the
// paths under a folder are the `via_folder` ones.
std::vector<LifecycleEvent> lifecycle_events_of(const watch::ChangeList& changes);

// Fails with the actor read's error, or with the refusal of an unlocked transition when no file
// write lock is managed; a recording failure is returned too.
Result<void> record_watched_lifecycle(AppHandle& app, SyncDb& db, std::string_view vault,
                                      const std::filesystem::path& root, const watch::ChangeList& changes);

}  // namespace tovel::sync
