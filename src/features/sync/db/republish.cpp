/*
 * Tracks in sync_republish which pages still owe a republish, one row per page. A row is queued,
 * may be parked with the version vector it was refused against, and is deleted when the republish
 * is finished. The row's presence is what marks the debt; parking only changes its columns.
 */
#include "features/sync/db/republish.hpp"

#include "features/sync/db/part_sessions.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::bound;
using detail::execute;

std::span<const std::uint8_t> blob(const PageId& page) { return page; }

}  // namespace

Result<void> queue_republish(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "INSERT OR IGNORE INTO sync_republish (page) VALUES (?1)", {blob(page)});
  });
}

Result<bool> is_republish_pending(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<bool> {
    auto stmt = bound(conn, "SELECT 1 FROM sync_republish WHERE page = ?1", {blob(page)});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // step() tells whether a row came back, which is the whole answer; the parked column is not
    // read.
    return stmt->step();
  });
}

Result<void> park_republish(SyncDb& db, std::string_view vault, const PageId& page,
                            const VersionVector& refused_against) {
  const Bytes encoded = sync_protocol::encode_version_vector(refused_against);
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // Both columns change in one statement because the table's CHECK refuses parked = 1 while
    // refused_against is NULL.
    return execute(conn, "UPDATE sync_republish SET parked = 1, refused_against = ?2 WHERE page = ?1",
                   {blob(page), std::span<const std::uint8_t>(encoded)});
  });
}

Result<void> finish_compaction_republish(SyncDb& db, std::string_view vault, const PageId& page, bool drop_session) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    if (drop_session) {
      // Sessions are keyed by page and kind, so the page's sessions of other kinds stay.
      if (auto r = execute(conn, "DELETE FROM sync_part_sessions WHERE page = ?1 AND kind = ?2",
                           {blob(page), sync_protocol::blob_kind_text(BlobKind::Compaction)});
          !r) {
        return r;
      }
    }
    return execute(conn, "DELETE FROM sync_republish WHERE page = ?1", {blob(page)});
  });
}

}  // namespace tovel::sync
