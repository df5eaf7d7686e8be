// The whole registry stream fetched page by page, following the relay's page cursor, and applied
// in one call once every page of it arrived.
#pragma once

#include <string_view>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/registry/late_effects.hpp"

namespace tovel::sync {

// Targeted asks for the registry page (its report the registry's frontier with the own seqs),
// continued from each answer's page cursor, which must move forward; the round's budget is checked
// before every ask. Any failure applies nothing of what was read.
Result<LateEffects> fetch_registry_stream(RelayVaultContext& relay, const VaultId& vault, RegistryState& state,
                                          SyncDb& db, std::string_view local_id, KeyView key, RandomBytes& random);

}  // namespace tovel::sync
