#pragma once
// Adopting the compaction the relay serves a straggler: the record is downloaded and opened, the
// page's engine replaced by its state, the forest rebuilt from its floor, the stored frames the
// record does not make redundant applied again, and the record stored as this device's checkpoint.

#include <functional>
#include <string_view>
#include <utility>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/intake.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// The adopted cut and the record's seal. A failure before the engine is replaced changes nothing;
// any failure after it leaves the page stale, so that every later use restores it from the store.
Result<std::pair<VersionVector, Seal>> adopt_compaction(RelayVaultContext& relay, SyncDb& db, PageState& page,
                                                        KeyView key, std::string_view local_id,
                                                        const CompactionRef& ref);

// The intake's adoption hook over the relay context, which must outlive it.
std::function<Result<std::pair<VersionVector, Seal>>(SyncDb&, PageState&, KeyView, std::string_view, PageDrainGuard&,
                                                     const CompactionRef&)>
relay_adopt_compaction(RelayVaultContext& relay);

}  // namespace tovel::sync
