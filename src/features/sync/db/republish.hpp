#pragma once
// The republish a page owes the relay once its compaction floor was found behind this device's
// checkpoint. A parked obligation stays owed but is skipped until the relay moves.

#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

// A row already there, parked or not, is left exactly as it is.
Result<void> queue_republish(SyncDb& db, std::string_view vault, const PageId& page);
// True while owed, parked or not.
Result<bool> is_republish_pending(SyncDb& db, std::string_view vault, const PageId& page);
// Parks an owed republish against the cut it was refused at; no row, no change.
Result<void> park_republish(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& refused_against);
// Drops the obligation, and first the page's compaction session when `drop_session` is set, in one
// transaction.
Result<void> finish_compaction_republish(SyncDb& db, std::string_view vault, const PageId& page, bool drop_session);

}  // namespace tovel::sync
