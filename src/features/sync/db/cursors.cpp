/*
 * Keeps the resume points of a vault's sync rounds and commits what one poll brought in. Each
 * cursor table holds its state in the row with id 0, and the setters upsert that row, so none of
 * them depends on another having run first. The conflict branch of each upsert names one column,
 * which leaves the other values in the row as they were. Reads run through SyncDb::read and
 * changes through SyncDb::write, while advance_cursor_row works on a connection whose transaction
 * the caller owns.
 */
#include "features/sync/db/cursors.hpp"

#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using sqlite::to_stored;

using sync_protocol::Id16;

// The first column of the cursor row as an optional 16-byte id, none for no row or NULL.
template <class Convert>
Result<std::optional<Id16>> optional_id(SyncDb& db, std::string_view vault, std::string_view sql,
                                        const Convert& convert) {
  using Answer = std::optional<Id16>;
  // The conversion runs inside the read, so a blob that convert rejects fails the whole call
  // instead of passing for an absent id.
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, sql, {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto bytes = stmt->column_optional_blob(0);
    if (!bytes) return fail<Answer>(std::move(bytes.error()));
    // A NULL column gives the same answer as a missing row, so callers cannot tell a point that
    // was cleared from one that was never set.
    if (!*bytes) return Answer();
    auto id = convert(**bytes);
    if (!id) return fail<Answer>(std::move(id.error()));
    return Answer(*id);
  });
}

}  // namespace

// The larger value is picked inside the upsert, so a late or repeated call cannot move the cursor
// back: with 10 stored, 7 leaves 10 and 12 gives 12. The comparison has to be unsigned, because
// 2^63 is stored as a negative integer and a plain MAX would rank it below 10.
Result<void> advance_cursor_row(sqlite::Connection& conn, std::uint64_t through) {
  static const std::string sql = "INSERT INTO sync_cursor (id, through) VALUES (0, ?1) "
                                 "ON CONFLICT(id) DO UPDATE SET through = " +
                                 detail::unsigned_max("through", "excluded.through");
  return execute(conn, sql, {to_stored(through)});
}

Result<std::optional<PageId>> probe_after(SyncDb& db, std::string_view vault) {
  return optional_id(db, vault, "SELECT probe_after FROM sync_cursor WHERE id = 0",
                     [](const Bytes& bytes) { return page_id_from_registry_blob(bytes); });
}

// A new row starts with through at 0, meaning no change has been taken yet. On an existing row
// only probe_after changes, so moving the rotation never disturbs the change cursor.
Result<void> set_probe_after(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_cursor (id, through, probe_after) VALUES (0, 0, ?1) "
                   "ON CONFLICT(id) DO UPDATE SET probe_after = excluded.probe_after",
                   {blob(page)});
  });
}

// For a caller that has nothing else to commit; store_registry_window calls advance_cursor_row
// itself, so that the cursor shares its transaction.
Result<void> advance_registry_cursor(SyncDb& db, std::string_view vault, std::uint64_t through) {
  return db.write(vault, [&](sqlite::Connection& conn) { return advance_cursor_row(conn, through); });
}

// Writes 0 outright, since the maximum taken by advance_cursor_row could never lower the stored
// value.
Result<void> reset_change_cursor(SyncDb& db, std::string_view vault) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_cursor (id, through) VALUES (0, 0) ON CONFLICT(id) DO UPDATE SET through = 0", {});
  });
}

// None means that the row does not exist. A row first created by set_asset_fetch_from answers 0
// instead, so none and 0 are different states here.
Result<std::optional<std::uint64_t>> asset_cursor_through(SyncDb& db, std::string_view vault) {
  using Answer = std::optional<std::uint64_t>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT through FROM sync_asset_cursor WHERE id = 0", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto through = stmt->column_u64(0);
    if (!through) return fail<Answer>(std::move(through.error()));
    return Answer(*through);
  });
}

// Takes no maximum, unlike the change cursor, and leaves fetch_from alone when the row exists.
Result<void> set_asset_cursor_through(SyncDb& db, std::string_view vault, std::uint64_t through) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_asset_cursor (id, through) VALUES (0, ?1) "
                   "ON CONFLICT(id) DO UPDATE SET through = excluded.through",
                   {to_stored(through)});
  });
}

Result<std::optional<AssetId>> asset_fetch_from(SyncDb& db, std::string_view vault) {
  return optional_id(db, vault, "SELECT fetch_from FROM sync_asset_cursor WHERE id = 0",
                     [](const Bytes& bytes) { return asset_id_from_blob(bytes); });
}

Result<void> set_asset_fetch_from(SyncDb& db, std::string_view vault, const std::optional<AssetId>& asset) {
  // No asset is bound as NULL, which asset_fetch_from reads back as none. Clearing the resume
  // point this way keeps the row and its through value.
  const detail::Value from = asset ? detail::Value(blob(*asset)) : detail::Value(detail::Null{});
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_asset_cursor (id, through, fetch_from) VALUES (0, 0, ?1) "
                   "ON CONFLICT(id) DO UPDATE SET fetch_from = excluded.fetch_from",
                   {from});
  });
}

Result<void> store_registry_window(SyncDb& db, std::string_view vault, const RegistryWindow& window) {
  // Everything is encoded before the store is touched.
  std::vector<Bytes> frontiers;
  // Index i ties frontiers[i] to window.pages[i], and reports[i] below to window.reports[i]; the
  // write loops rely on that pairing.
  frontiers.reserve(window.pages.size());
  for (const WindowPage& page : window.pages) frontiers.push_back(sync_protocol::encode_version_vector(page.frontier));
  std::vector<Bytes> reports;
  reports.reserve(window.reports.size());
  for (const auto& [page, acked] : window.reports) reports.push_back(sync_protocol::encode_version_vector(acked));

  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // A page's frames land before its frontier, so a stored frontier never names a missing frame.
    for (std::size_t i = 0; i < window.pages.size(); ++i) {
      const WindowPage& page = window.pages[i];
      if (auto r = insert_frames(conn, page.page, page.frames); !r) return r;
      if (auto r = upsert_frontier_row(conn, page.page, frontiers[i]); !r) return r;
    }
    for (std::size_t i = 0; i < window.reports.size(); ++i) {
      if (auto r = upsert_report_row(conn, window.reports[i].first, reports[i]); !r) return r;
    }
    // The cursor moves last and in the same transaction, so it cannot stand past changes whose
    // frames were not stored. A window without pages or reports still advances it.
    return advance_cursor_row(conn, window.through);
  });
}

Result<bool> has_frames_after(SyncDb& db, std::string_view vault, const PageId& page, std::uint64_t actor,
                              std::uint64_t seq) {
  // The bound is exclusive: with seqs 3 and 5 stored, asking after 4 gives true and asking after 5
  // gives false.
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<bool> {
    static const std::string sql = "SELECT 1 FROM sync_frames WHERE page = ?1 AND actor = ?2 AND " +
                                   detail::unsigned_greater("seq", "?3") + " LIMIT 1";
    auto stmt = bound(conn, sql, {blob(page), to_stored(actor), to_stored(seq)});
    if (!stmt) return fail<bool>(std::move(stmt.error()));
    // Whether a row came back is the whole answer, so the selected column is never read.
    return stmt->step();
  });
}

}  // namespace tovel::sync
