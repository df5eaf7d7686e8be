#pragma once
// The frame log, the receive frontier and the page mapping baseline of each page. The SyncDb
// accessors are declared with the handle (sync_db.hpp); this header holds what runs inside a
// caller's own transaction.

#include <optional>

#include "features/sync/db/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// Writes a registry frame under the all-zero page id with INSERT OR IGNORE, inside the caller's
// open transaction (a write accessor's work runs in one); with no frame given nothing runs. A
// connection outside a transaction is refused, so the frame can never land without the rows that
// travel with it.
Result<void> insert_frame_row(sqlite::Connection& conn, const std::optional<RegistryFrameRow>& frame);

}  // namespace tovel::sync
