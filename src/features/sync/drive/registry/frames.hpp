#pragma once
// The round's registry: rebuilt from the stored registry frames at the start of every round, then
// fed the frames the relay serves, each actor's in sequence order, frames ahead of a gap waiting
// in the state's stash with their bytes.

#include <filesystem>
#include <span>
#include <string_view>

#include "components/sync_protocol/envelope.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/registry/late_effects.hpp"

namespace tovel::sync {

// The map, forest, frontier and next own seq the stored frames imply. A peer's frame stored past
// its frontier is left out (the relay serves it again); a frame that does not decode or open fails.
Result<RegistryState> restore_registry_frames(SyncDb& db, std::string_view vault, const VaultId& vault_id,
                                              const std::filesystem::path& vault_root, std::uint64_t actor,
                                              KeyView key);

// Opens every served frame before anything is written, then stores, adds to the forest and applies
// each frame in its actor's sequence, and writes the frontier. A batch of which every frame fails
// to open answers only `unreadable_under_key` and changes nothing.
Result<LateEffects> apply_registry_frames(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key,
                                          std::span<const sync_protocol::Envelope> served, RandomBytes& random);

}  // namespace tovel::sync
