#pragma once
// The lifecycle register: a note deleted or renamed on this device, through the program or behind
// its back, becomes a tombstone or a moved page register in the vault's sync store before the
// next round, so that no other device brings it back or keeps it under its old name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// One recorded change: a delete of `path`, or a rename of `path` to `to`. `via_folder` marks the
// events derived for the paths recorded under a deleted or renamed folder.
struct LifecycleEvent {
  enum class Kind : std::uint8_t { Delete, Rename };
  Kind kind = Kind::Delete;
  std::string path;  // the deleted path, or the rename's old path
  std::string to;    // the rename's new path
  bool via_folder = false;

  static LifecycleEvent remove(std::string path, bool via_folder = false) {
    return LifecycleEvent{Kind::Delete, std::move(path), {}, via_folder};
  }
  static LifecycleEvent rename(std::string from, std::string to, bool via_folder = false) {
    return LifecycleEvent{Kind::Rename, std::move(from), std::move(to), via_folder};
  }
  friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};

// Seed phases during which a first-sync seed is under way: direct events are left to the seed.
constexpr bool seed_in_progress(std::uint8_t phase) { return phase == 1 || phase == 3; }

// What one recording needs besides its events. `actor` is this device's sync actor; none when it
// could not be read, and then nothing that would be written is written (the standing transition
// intents let the next round finish the change). `presence` is the vault folder's presence
// verdict (0 confirmed or unwitnessed, 1 absent, 2 another folder, 3 witness unreadable).
struct LifecycleInputs {
  std::string_view vault;
  std::optional<std::uint64_t> actor;
  std::filesystem::path root;
  std::uint8_t seed_phase = 0;
  std::uint8_t presence = 0;
};

// Records the events in order, each in its own transaction; answers whether any wrote. The first
// failure stops the batch and is returned, what earlier events wrote stays. Nothing is written
// when the presence is unconfirmed or for a path that is still on disk.
Result<bool> record_file_lifecycle(SyncDb& db, const LifecycleInputs& inputs, std::span<const LifecycleEvent> events);

// A tombstone on the path's register: nothing for a path that never reached sync or is already
// deleted.
Result<bool> record_lifecycle_tombstone(SyncDb& db, std::string_view vault, std::uint64_t actor, std::string_view path,
                                        std::uint64_t now_ms);

// Moves the page register of `from` to `to` with a pending move of the page. A destination held
// by another page that has synced is left alone (nothing written).
Result<bool> record_lifecycle_rename(SyncDb& db, std::string_view vault, std::uint64_t actor, std::string_view from,
                                     std::string_view to, std::uint64_t now_ms);

}  // namespace tovel::sync
