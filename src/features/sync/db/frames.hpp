#pragma once
// The frame log, the receive frontier and the page mapping baseline of each page. The SyncDb
// accessors are declared with the handle (sync_db.hpp); this header holds what runs inside a
// caller's own transaction.

#include <optional>

#include "features/sync/db/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// Writes a registry frame under the all-zero page id with INSERT OR IGNORE, inside the caller's
// open transaction; with no frame given nothing runs.
Result<void> insert_frame_row(sqlite::Transaction& tx, const std::optional<RegistryFrameRow>& frame);

}  // namespace tovel::sync
