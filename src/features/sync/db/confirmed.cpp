/*
 * Persists per-page sync state in three tables: sync_confirmed keyed by page and actor,
 * sync_reports and sync_failures keyed by page. Writers bind their values and run a single upsert,
 * insert or delete inside db.write; readers step a bound statement inside db.read and return the
 * first error they meet. The two confirmed writers share a row but update different columns, so
 * they can run in either order. The frontier step works on a PageState in memory and leaves the
 * database alone.
 */
#include "features/sync/db/confirmed.hpp"

#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using sqlite::to_stored;

}  // namespace

// These labels are stored in sync_failures.reason, so changing one leaves rows already written
// with the old text.
std::string_view failure_reason_label(FailureReason reason) {
  switch (reason) {
    case FailureReason::CompactionRefused:
      return "compaction_refused";
    case FailureReason::Equivocation:
      return "equivocation";
    case FailureReason::Gap:
      return "gap";
    case FailureReason::Quota:
      return "quota";
    case FailureReason::Mismatch:
      return "mismatch";
    case FailureReason::Other:
      return "other";
  }
  // Reached only by a value outside the named enumerators, for example one made by a cast. With no
  // default case in the switch, the compiler can still warn about an enumerator that was added but
  // not handled.
  return "other";
}

// On an existing row `through` never goes down, but the advisory is replaced regardless: with 7
// stored, a call with 5 keeps 7 and still stores the advisory given. The update does not name
// reship_from, so an armed floor survives.
Result<void> record_confirmed(SyncDb& db, std::string_view vault, const PageId& page, ActorId actor,
                              std::uint64_t through, const VersionVector& advisory) {
  const Bytes encoded = sync_protocol::encode_version_vector(advisory);
  // Built once, on the first call, because the text is the same for every page. SQLite compares
  // integers as signed, which is why the maximum comes from unsigned_max and not from a plain
  // max().
  static const std::string sql =
      "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(page, actor) DO UPDATE SET through = " +
      detail::unsigned_max("through", "excluded.through") + ", advisory = excluded.advisory";
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, sql, {blob(page), to_stored(actor), to_stored(through), blob(encoded)});
  });
}

Result<void> record_reship_from(SyncDb& db, std::string_view vault, const PageId& page, ActorId actor,
                                std::optional<std::uint64_t> reship_from) {
  // Needed only when the row is new. On conflict just reship_from is updated, so an existing row's
  // `through` and advisory stay as they were.
  const Bytes empty = sync_protocol::encode_version_vector(VersionVector{});
  // None binds NULL, which is distinct from a floor of 0: 0 is stored as a real value.
  const detail::Value floor = reship_from ? detail::Value(to_stored(*reship_from)) : detail::Value(detail::Null{});
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_confirmed (page, actor, through, advisory, reship_from) VALUES (?1, ?2, 0, ?3, ?4) "
                   "ON CONFLICT(page, actor) DO UPDATE SET reship_from = excluded.reship_from",
                   {blob(page), to_stored(actor), blob(empty), floor});
  });
}

// The upserts above conflict on (page, actor), so for one actor a page comes up at most once and
// no map entry is overwritten. One unreadable row fails the whole call; no partial map is
// returned.
Result<std::map<PageId, std::uint64_t>> confirmed_for_actor(SyncDb& db, std::string_view vault, ActorId actor) {
  using Answer = std::map<PageId, std::uint64_t>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT page, through FROM sync_confirmed WHERE actor = ?1", {to_stored(actor)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return out;
      auto page = page_id_column(*stmt, 0);
      if (!page) return fail<Answer>(std::move(page.error()));
      auto through = stmt->column_u64(1);
      if (!through) return fail<Answer>(std::move(through.error()));
      out[*page] = *through;
    }
  });
}

// Replaces without comparing, unlike `through` in record_confirmed: an older vector passed here
// overwrites a newer one.
Result<void> store_report(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& last_acked) {
  const Bytes encoded = sync_protocol::encode_version_vector(last_acked);
  return db.write(vault, [&](sqlite::Connection& conn) { return upsert_report_row(conn, page, encoded); });
}

// Takes the open connection instead of a SyncDb so that the write can join other statements in the
// caller's transaction.
Result<void> upsert_report_row(sqlite::Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded) {
  return execute(conn,
                 "INSERT INTO sync_reports (page, last_acked) VALUES (?1, ?2) "
                 "ON CONFLICT(page) DO UPDATE SET last_acked = excluded.last_acked",
                 {blob(page), encoded});
}

Result<std::optional<VersionVector>> last_acked(SyncDb& db, std::string_view vault, const PageId& page) {
  using Answer = std::optional<VersionVector>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT last_acked FROM sync_reports WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto bytes = stmt->column_blob_strict(0);
    if (!bytes) return fail<Answer>(std::move(bytes.error()));
    auto decoded = sync_protocol::decode_version_vector(*bytes);
    // Bytes that do not decode are an error rather than none, since none would read as a page that
    // was never acknowledged.
    if (!decoded) return fail<Answer>(detail::sync_error("decode last_acked", decoded.error().message()));
    return Answer(std::move(*decoded));
  });
}

void set_frontier_if_changed(PageState& state, const VersionVector& advisory) {
  // An equal advisory returns early and leaves confirmation_pending as it is, so a flag raised by
  // an earlier change is not cleared here.
  if (state.advisory == advisory) return;
  state.advisory = advisory;
  state.confirmation_pending = true;
}

Result<void> note_failure(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // OR IGNORE is what protects an existing row: a page recorded with "gap" still says "gap"
    // after this call.
    return execute(conn, "INSERT OR IGNORE INTO sync_failures (page) VALUES (?1)", {blob(page)});
  });
}

// The latest call wins on both columns. Recording "quota" without a sentence over "gap" with one
// leaves "quota" and NULL, so an old sentence cannot sit beside a new reason.
Result<void> record_failure(SyncDb& db, std::string_view vault, const PageId& page, FailureReason reason,
                            const std::optional<std::string>& sentence) {
  const detail::Value said = sentence ? detail::Value(std::string_view(*sentence)) : detail::Value(detail::Null{});
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn,
                   "INSERT INTO sync_failures (page, reason, sentence) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(page) DO UPDATE SET reason = excluded.reason, sentence = excluded.sentence",
                   {blob(page), failure_reason_label(reason), said});
  });
}

Result<void> clear_failure(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // Deleting a page that has no row matches nothing and still succeeds, so callers need not look
    // first.
    return execute(conn, "DELETE FROM sync_failures WHERE page = ?1", {blob(page)});
  });
}

Result<std::vector<PageId>> failed_pages(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<PageId>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT page FROM sync_failures ORDER BY page", {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    return page_id_rows(*stmt);
  });
}

Result<std::optional<StoredFailure>> stored_failure(SyncDb& db, std::string_view vault, const PageId& page) {
  using Answer = std::optional<StoredFailure>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT reason, sentence FROM sync_failures WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    // No row gives an outer none. A row whose reason and sentence are NULL gives a StoredFailure
    // with two empty fields, so the page still counts as failed.
    if (!*row) return Answer();
    return Answer(StoredFailure{stmt->column_optional_text(0), stmt->column_optional_text(1)});
  });
}

AppError download_churn_error(const PageId& page) {
  return AppError::sync("note " + page_id_debug(page) + " changed " + std::to_string(kDownloadChurnLimit) +
                        " times while it was downloading; Tovel will try again next sync");
}

}  // namespace tovel::sync
