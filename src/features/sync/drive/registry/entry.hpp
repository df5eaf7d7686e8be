#pragma once
// The local decision one register entry triggers: sync.db rows written at once, the file-system
// consequences left to the late-effects pass through the given set.

#include <string_view>

#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/registry/late_effects.hpp"

namespace tovel::sync {

// Offers the entry to the map first, then decides by the registers at its path and at its page's
// current path: write it (moving the page's rows, or the occupant's to a conflict copy), leave a
// displacement, refuse it, or move the page to a conflict copy beside the contested path. Frames
// minted on the way join the state only after their transaction committed.
Result<void> apply_registry_entry(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key,
                                  const PageRegister& entry, LateEffects& effects, RandomBytes& random);

}  // namespace tovel::sync
