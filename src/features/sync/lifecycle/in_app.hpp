#pragma once
// The guard the in-app file commands take before they delete, move or rename notes of a vault:
// a vault whose sync store cannot be read refuses the command before a file is touched, a vault
// that never synced records nothing, and a synced vault records its events afterwards.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/files/context.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/lifecycle/lifecycle.hpp"
#include "features/vaults/services.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::sync {

struct InAppLifecycleGuard {
  bool active = false;
  // Set only while active.
  std::shared_ptr<SyncDb> db;
  std::string vault;
  std::filesystem::path root;
  std::optional<std::uint64_t> actor;  // none when the account store could not tell
  std::uint8_t presence = 0;
  std::uint8_t seed_phase = 0;
  // Whether any event of this guard changed the store.
  bool recorded = false;
};

// The refusal of a file command for a sync store that failed to open: incompatible for a store of
// a newer build or a diverging migration history, corrupt for a damaged one, unreadable otherwise.
AppError in_app_refusal_for(const AppError& store_error);

Result<InAppLifecycleGuard> begin_in_app_lifecycle(AppHandle& app, std::string_view vault,
                                                   const std::filesystem::path& root);
// An inactive guard records nothing.
Result<bool> record_in_app_lifecycle(InAppLifecycleGuard& guard, std::span<const LifecycleEvent> events);
// Drops the path's open identity question; a failure is logged only.
void retire_identity_question_after_delete(const InAppLifecycleGuard& guard, std::string_view path);

// The guard as the note commands and the folder commands hold it, with the transition intents
// they stand before the files change.
std::unique_ptr<files::InAppLifecycle> note_lifecycle(InAppLifecycleGuard guard);
std::unique_ptr<vaults::FolderLifecycle> folder_lifecycle(InAppLifecycleGuard guard);

}  // namespace tovel::sync
