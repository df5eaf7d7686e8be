/*
 * Carries a batch of watcher changes into the lifecycle register. record_watched_lifecycle gathers
 * the actor and the seed phase, converts the batch, and lets transition_under_file_write_lock run
 * the recording with the facts it hands to the callback.
 */
#include "features/sync/lifecycle/watched.hpp"

#include <optional>
#include <variant>

#include "features/sync/account/store.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::sync {

std::vector<LifecycleEvent> lifecycle_events_of(const watch::ChangeList& changes) {
  std::vector<LifecycleEvent> events;
  events.reserve(changes.entries.size());
  for (const auto& change : changes.entries) {
    if (const auto* removal = std::get_if<watch::Removal>(&change)) {
      events.push_back(LifecycleEvent::remove(removal->path, removal->inferred));
    } else {
      // The variant is taken to hold a rename whenever it is not a removal; std::get throws for a
      // further alternative, so a new one needs its own branch.
      const auto& rename = std::get<watch::Rename>(change);
      events.push_back(LifecycleEvent::rename(rename.from, rename.to, rename.inferred));
    }
  }
  return events;
}

Result<void> record_watched_lifecycle(AppHandle& app, SyncDb& db, std::string_view vault,
                                      const std::filesystem::path& root, const watch::ChangeList& changes) {
  std::optional<std::uint64_t> actor;
  // Starts as success and keeps the read's error instead of returning it here; the transition
  // receives it along with the phase.
  Result<void> actor_read;
  if (auto account = app.states().get<AccountStore>()) {
    auto read = account->device_actor_id();
    if (read) {
      actor = *read;
    } else {
      actor_read = std::unexpected(std::move(read.error()));
    }
  } else {
    actor_read = std::unexpected(AppError::sync("no account store is managed; this device's sync actor is unknown"));
  }
  std::uint8_t phase = 0;
  if (auto state = app.states().get<SyncState>()) {
    // An unreadable seed mark counts as no seed: the events are then recorded, never lost.
    if (auto read = state->seed_phase(vault)) phase = *read;
  }
  const auto events = lifecycle_events_of(changes);
  auto lock = app.states().get<FileWriteLock>();
  return transition_under_file_write_lock(
      actor_read, phase, db.data_root(), vault, root, lock.get(), [&](const LifecycleFacts& facts) -> Result<void> {
        // Phase and presence come from the facts given to the callback, not from the phase read
        // above. The actor is captured by reference and may be empty here.
        const LifecycleInputs inputs{vault, actor, root, facts.phase, static_cast<std::uint8_t>(facts.presence)};
        auto changed = record_file_lifecycle(db, inputs, events);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return {};
      });
}

}  // namespace tovel::sync
