#pragma once
// Work that spans a crash kept as rows until it is done: relay purges and the local wipe that
// follows them, pending file moves, identity questions for the user, adoption marks; and the
// position up to which the relay's registry change stream has been applied.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

// Stored as "same", "new", "delete"; any other label reads as unruled.
enum class IdentityRuling : std::uint8_t { Same, New, Delete };

std::string_view identity_ruling_label(IdentityRuling ruling);

struct PendingIdentity {
  PageId page{};
  std::optional<IdentityRuling> ruling;  // none while unruled
  friend bool operator==(const PendingIdentity&, const PendingIdentity&) = default;
};

// A page already queued keeps its place.
Result<void> queue_purge(SyncDb& db, std::string_view vault, const PageId& page);
// Oldest first, at most `limit` (up to 2^63 - 1).
Result<std::vector<PageId>> pending_purges(SyncDb& db, std::string_view vault, std::uint64_t limit);
Result<void> clear_purge(SyncDb& db, std::string_view vault, const PageId& page);
// Deletes the page's frames, frontier, baseline, report, failure, declined mark, part sessions and
// adoption mark in one transaction: all of them or none.
Result<void> purge_page_state(SyncDb& db, std::string_view vault, const PageId& page);
// 0 when no position was stored.
Result<std::uint64_t> registry_cursor(SyncDb& db, std::string_view vault);
Result<void> clear_pending_move(SyncDb& db, std::string_view vault, const PageId& page);
Result<std::optional<PendingIdentity>> pending_identity(SyncDb& db, std::string_view vault, std::string_view path);
Result<std::optional<std::uint64_t>> adopted_hash(SyncDb& db, std::string_view vault, const PageId& page);

}  // namespace tovel::sync
