/*
 * Finds the text a note had when it was created on this device and uses it as the starting point
 * of the page's sync state. The lookup goes from path to live history page, to the earliest own
 * revision, to its stored content, all inside one read transaction. Its answer is found, adopted
 * or absent, and two callers build on it: one seeds the engine and stores the baseline, the other
 * only compares bytes. Both treat an unreadable history as a reason to log and fall back, not to
 * fail.
 */
#include "features/sync/drive/page/birth.hpp"

#include <string>

#include "components/sync_mappings/seed.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::page";

// The earliest own revision decides: ties on the shown time go to the lower actor, then seq.
const std::string& birth_revision_sql() {
  // Two revisions shown at 100 ms by actors 2 and 5 give actor 2's row. The columns come from the
  // history store's own list, because `read_history_record_row` reads the row back.
  static const std::string sql = "SELECT " + std::string(history::kHistoryRecordColumns) +
                                 std::string(history::kHistoryRecordFrom) +
                                 "WHERE r.page = ?1 AND r.kind = 'revision' AND r.own = 1 "
                                 "ORDER BY r.shown_at_ms ASC, r.actor ASC, r.seq ASC LIMIT 1";
  return sql;
}

Result<std::optional<history::StoredRecordRow>> first_row_by_page(sqlite::Statement& stmt,
                                                                  const history::HistoryPageId& page) {
  using Answer = std::optional<history::StoredRecordRow>;
  // The statement must take exactly one parameter, the page id; this is checked before binding.
  if (auto r = stmt.expect_parameters(1); !r) return fail<Answer>(std::move(r.error()));
  if (auto r = stmt.bind_blob(1, std::span<const std::uint8_t>(page)); !r) return fail<Answer>(std::move(r.error()));
  auto row = stmt.step();
  if (!row) return fail<Answer>(std::move(row.error()));
  // No row is a normal answer here; `query_history_row_by_page` turns the same case into an error.
  if (!*row) return Answer();
  auto mapped = history::read_history_record_row(stmt);
  if (!mapped) return fail<Answer>(std::move(mapped.error()));
  return Answer(std::move(*mapped));
}

Result<BirthLookup> birth_in(sqlite::Connection& conn, std::string_view path) {
  auto page = history::live_page_at(conn, path);
  if (!page) return fail<BirthLookup>(std::move(page.error()));
  // A path with no live history page has no birth to report, which is not a failure.
  if (!*page) return BirthLookup::absent();
  auto stmt = conn.prepare_cached(birth_revision_sql());
  if (!stmt) return fail<BirthLookup>(std::move(stmt.error()));
  auto row = first_row_by_page(*stmt, **page);
  if (!row) return fail<BirthLookup>(std::move(row.error()));
  if (!*row) return BirthLookup::absent();
  auto record = history::decode_revision_record(**row);
  const history::RevisionBody* revision = record ? record->revision() : nullptr;
  // A row that fails to decode and a record that is not a revision both end up as a null pointer.
  // That is an error and not "absent", since a row does exist.
  if (revision == nullptr) return fail<BirthLookup>(AppError::sync("this page's earliest own revision does not decode"));
  // Only the earliest revision is looked at. If it is neither adopted nor created, the answer is
  // absent, even when a later one has the kind `Created`.
  switch (revision->kind.tag) {
    case history::RevisionKindTag::Adopted:
      return BirthLookup::adopted();
    case history::RevisionKindTag::Created:
      break;
    default:
      return BirthLookup::absent();
  }
  if (revision->content.kind != history::ContentState::Kind::Present) return BirthLookup::absent();
  auto body = history::read_history_content(conn, revision->content.digest);
  if (!body) return fail<BirthLookup>(std::move(body.error()));
  // The revision can name a digest whose content the store does not have; the birth text is then
  // unknown and counts as absent.
  if (!*body) return BirthLookup::absent();
  return BirthLookup::found(std::move(**body));
}

}  // namespace

Result<history::StoredRecordRow> query_history_row_by_page(sqlite::Statement& stmt, const history::HistoryPageId& page) {
  auto row = first_row_by_page(stmt, page);
  if (!row) return fail<history::StoredRecordRow>(std::move(row.error()));
  if (!*row) return fail<history::StoredRecordRow>(sqlite::no_rows_failure());
  return std::move(**row);
}

Result<BirthLookup> read_own_birth_revision(history::HistoryDb& db, std::string_view local_id, std::string_view path) {
  auto hold = history::hold_history_reader(db, local_id);
  if (!hold) return fail<BirthLookup>(std::move(hold.error()));
  sqlite::Connection* conn = hold->conn();
  // No store: no history page for any path.
  if (conn == nullptr) return BirthLookup::absent();
  // Only reads happen inside; the transaction gives them one view and is always rolled back.
  auto tx = sqlite::Transaction::begin_deferred(*conn);
  if (!tx) return fail<BirthLookup>(std::move(tx.error()));
  // The lookup's result is returned whatever the rollback says, as nothing was written that could
  // be lost.
  auto lookup = birth_in(*conn, path);
  (void)tx->rollback();
  return lookup;
}

// Success does not mean that a seed was made: with no store, a failed read, an adopted or absent
// birth, or text that is not UTF-8, the state is left alone and the current bytes serve as the
// seed. Errors are returned only for a stale state, a failed seeding or a failed store.
Result<void> seed_page_birth_bytes(history::HistoryDb* db, SyncDb& sync_db, PageState& state,
                                   std::string_view local_id, std::string_view path, std::string_view current) {
  const std::string shown(path);
  if (db == nullptr) {
    log::warn(kTarget,
              "no revision store on this round: the page seeds from its current bytes, so a peer holding the same "
              "file will surface an adopt decision",
              {{"path", shown}});
    return {};
  }
  auto lookup = read_own_birth_revision(*db, local_id, path);
  if (!lookup) {
    log::warn(kTarget, "the revision store could not be read for this page's birth bytes; seeding from its current bytes",
              {{"path", shown}, {"error", lookup.error().message()}});
    return {};
  }
  switch (lookup->kind) {
    // An adopted page is an expected case, so it falls back without a warning.
    case BirthLookup::Kind::Adopted:
      return {};
    case BirthLookup::Kind::Absent:
      log::warn(kTarget,
                "the revision store holds no birth for this page: it seeds from its current bytes, so a peer holding "
                "the same file will surface an adopt decision",
                {{"path", shown}});
      return {};
    case BirthLookup::Kind::Found:
      break;
  }
  // The seed must be text, so other bytes are turned away before the engine is touched.
  if (!is_valid_utf8(lookup->bytes)) {
    log::warn(kTarget, "this page's birth bytes are not utf-8; seeding from its current bytes", {{"path", shown}});
    return {};
  }
  // The commit would seed the same start from the current bytes.
  if (lookup->bytes == current) return {};
  if (auto fresh = refuse_stale(state); !fresh) return fresh;
  // With birth text "a" and current text "ab", the engine starts from "a", not from what the file
  // holds now.
  auto seeded = sync_mappings::seed_page(state.engine, lookup->bytes);
  if (!seeded) return fail<void>(engine_fault(seeded.error()));
  auto stored = sync_db.store_baseline(local_id, state.page, *seeded);
  // The engine holds the birth seed now; without its baseline a later commit would seed again.
  if (!stored) state.stale = true;
  return stored;
}

// True only when a created birth was found and matches byte for byte, so "a" and "a" with a line
// break differ. A missing store, a failed read, and an adopted or absent birth give false.
bool birth_bytes_equal(history::HistoryDb* db, std::string_view local_id, std::string_view path,
                       std::string_view bytes) {
  if (db == nullptr) return false;
  auto lookup = read_own_birth_revision(*db, local_id, path);
  if (!lookup) {
    log::warn(kTarget,
              "the revision store could not be read for this page's birth bytes; the adopted heritage raises the usual "
              "decision",
              {{"path", std::string(path)}, {"error", lookup.error().message()}});
    return false;
  }
  return lookup->kind == BirthLookup::Kind::Found && lookup->bytes == bytes;
}

}  // namespace tovel::sync
