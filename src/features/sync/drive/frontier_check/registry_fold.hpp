#pragma once
// The registry as this device held it at given coordinates: the stored registry frames up to each
// actor's coordinate, opened and folded last-writer-wins. What the heartbeat's registry digest and
// the frontier check's live pages are computed over.

#include <string_view>

#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// Frames past an actor's coordinate (an actor absent from it counts as 0) are left out. A stored
// frame that does not decode ends the fold with the envelope's error; one that does not open with
// "stored registry frame unreadable on a coordinate fold: <why>".
Result<RegistryMap> fold_registry_coordinates(SyncDb& db, std::string_view local_id, const VaultId& vault,
                                              KeyView key, const VersionVector& coordinates);

}  // namespace tovel::sync
