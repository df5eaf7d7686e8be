/*
 * Keeps crash-surviving work for a page as rows and reads it back later. A purge runs in steps
 * that commit separately: the page is queued, its sync rows are wiped in one transaction, and its
 * queue row is removed by a call of its own. Clearing the queue row last keeps the sequence
 * restartable, because a repeated wipe finds nothing to delete and still succeeds. Lookups that
 * find no row answer with an empty or zero value, not an error.
 */
#include "features/sync/db/pending.hpp"

#include <array>
#include <limits>

#include "components/sync_protocol/encoding.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using sqlite::from_stored;

// purge_page_state binds the page id as ?1 and nothing else, so a statement added here can take no
// second parameter. `sync_pending_purges` is not in the list: the queue row outlives the wipe
// until clear_purge removes it.
constexpr std::array<std::string_view, 8> kPurgeStatements{
    "DELETE FROM sync_frames WHERE page = ?1",    "DELETE FROM sync_frontier WHERE page = ?1",
    "DELETE FROM sync_baselines WHERE page = ?1", "DELETE FROM sync_reports WHERE page = ?1",
    "DELETE FROM sync_failures WHERE page = ?1",  "DELETE FROM sync_declined WHERE page = ?1",
    "DELETE FROM sync_part_sessions WHERE page = ?1", "DELETE FROM sync_adoptions WHERE page = ?1",
};

// Compares against identity_ruling_label, so both directions share one set of strings. The match
// is exact: "new" gives New, "New" gives none. An enumerator missing from this loop would read
// back as unruled.
std::optional<IdentityRuling> ruling_of(std::string_view label) {
  for (IdentityRuling ruling : {IdentityRuling::Same, IdentityRuling::New, IdentityRuling::Delete}) {
    if (label == identity_ruling_label(ruling)) return ruling;
  }
  return std::nullopt;
}

}  // namespace

std::string_view identity_ruling_label(IdentityRuling ruling) {
  switch (ruling) {
    case IdentityRuling::Same:
      return "same";
    case IdentityRuling::New:
      return "new";
    case IdentityRuling::Delete:
      return "delete";
  }
  return "delete";
}

Result<void> queue_purge(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // An ignored insert leaves the existing row and its rowid alone, and pending_purges sorts by
    // rowid: queuing A, B, then A again still yields A, B.
    return execute(conn, "INSERT OR IGNORE INTO sync_pending_purges (page) VALUES (?1)", {blob(page)});
  });
}

Result<std::vector<PageId>> pending_purges(SyncDb& db, std::string_view vault, std::uint64_t limit) {
  using Answer = std::vector<PageId>;
  // Larger limits mean "all of them"; SQLite would read a negative LIMIT the same way.
  const auto bounded = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT page FROM sync_pending_purges ORDER BY rowid LIMIT ?1", {bounded});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    return page_id_rows(*stmt);
  });
}

Result<void> clear_purge(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "DELETE FROM sync_pending_purges WHERE page = ?1", {blob(page)});
  });
}

Result<void> purge_page_state(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    for (std::string_view sql : kPurgeStatements) {
      // Returning the error from the callback abandons the transaction, which also undoes the
      // deletes already made. A table without rows for the page is no failure.
      if (auto r = execute(conn, sql, {blob(page)}); !r) return r;
    }
    return {};
  });
}

Result<std::uint64_t> registry_cursor(SyncDb& db, std::string_view vault) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<std::uint64_t> {
    auto stmt = bound(conn, "SELECT through FROM sync_cursor WHERE id = 0", {});
    if (!stmt) return fail<std::uint64_t>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<std::uint64_t>(std::move(row.error()));
    if (!*row) return std::uint64_t{0};
    return stmt->column_u64(0);
  });
}

Result<void> clear_pending_move(SyncDb& db, std::string_view vault, const PageId& page) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "DELETE FROM sync_pending_moves WHERE page = ?1", {blob(page)});
  });
}

// Three answers stay distinct: no row gives an empty result, a NULL `ruled` gives the page without
// a ruling, and a known label gives both. An unknown label counts as unruled, but malformed UTF-8
// fails the call.
Result<std::optional<PendingIdentity>> pending_identity(SyncDb& db, std::string_view vault, std::string_view path) {
  using Answer = std::optional<PendingIdentity>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT page, ruled FROM sync_pending_identity WHERE path = ?1", {path});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto bytes = stmt->column_blob_strict(0);
    if (!bytes) return fail<Answer>(std::move(bytes.error()));
    auto page = page_id_from_registry_blob(*bytes);
    if (!page) return fail<Answer>(std::move(page.error()));
    PendingIdentity question{*page, std::nullopt};
    if (!stmt->column_is_null(1)) {
      auto label = stmt->column_text_strict(1);
      if (!label) return fail<Answer>(std::move(label.error()));
      if (!sync_protocol::is_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(label->data()),
                                                                label->size()))) {
        return fail<Answer>(
            AppError::io(IoError::with_message(IoErrorKind::Other, "sync_pending_identity.ruled is not UTF-8")));
      }
      question.ruling = ruling_of(*label);
    }
    return Answer(question);
  });
}

Result<std::optional<std::uint64_t>> adopted_hash(SyncDb& db, std::string_view vault, const PageId& page) {
  using Answer = std::optional<std::uint64_t>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT adopted_hash FROM sync_adoptions WHERE page = ?1", {blob(page)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto value = stmt->column_int_strict(0);
    if (!value) return fail<Answer>(std::move(value.error()));
    // SQLite integers are signed 64-bit, so a hash is read as a signed value and from_stored turns
    // it back into the unsigned one callers compare.
    return Answer(from_stored(*value));
  });
}

}  // namespace tovel::sync
