/*
 * Answers questions about a vault's history pages from the local store and folds one page into
 * another. The functions that take a HistoryDb go through one helper, which holds the reader
 * connection and supplies a fixed answer when there is no store; those that take a Connection run
 * on the caller's, inside any transaction it has open. Path reuse is settled by comparing the
 * SHA-256 of a note's bytes with the content hash in a page's mark, first for the live page and
 * then for a retired one. absorb_history_page alone changes the store, and its steps depend on
 * their order.
 */
#include "features/sync/drive/history_lane/pages.hpp"

#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/history_lane/statements.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync::history_lane {
namespace {

constexpr std::string_view kTarget = "tovel::sync::history_lane";

// Turns a stored id of the wrong length into an InvalidData error instead of cutting or padding
// it. A 12-byte id gives "history page id: expected 16 bytes, found 12".
AppError id_length_error(std::string_view label, std::size_t found) {
  return AppError::io(IoError::with_message(
      IoErrorKind::InvalidData, std::string(label) + ": expected 16 bytes, found " + std::to_string(found)));
}

// Runs a read on the vault's reader connection; without a store, `empty` is the answer.
template <class T, class Fn>
Result<T> with_reader(history::HistoryDb& db, std::string_view vault_id, T empty, Fn&& fn) {
  // The hold stays in scope until fn has returned, because the connection fn uses comes from it.
  auto hold = history::hold_history_reader(db, vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return empty;
  auto out = fn(*hold->conn());
  // Only a failure of fn is noted here; a hold that could not be taken has already returned above.
  if (!out) db.exhaustion().note_data_root_result(out);
  return out;
}


// The live page's mark can only settle the question as SameDocument; a mismatch there falls
// through to the retired page. So a live mismatch with a matching retired mark gives SameDocument,
// a mismatch on both gives DifferentDocument, and a live mismatch with no marked retired page
// gives Ambiguous.
Result<PathReuseVerdict> verdict_at(sqlite::Connection& conn, std::string_view path, std::string_view bytes) {
  auto live = history::live_page_at(conn, path);
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live) {
    auto mark = history::query_history_page_mark(conn, **live);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (*mark && identity_mark_matches(**mark, bytes) == PathReuseVerdict::SameDocument) {
      return PathReuseVerdict::SameDocument;
    }
  }
  auto retired = query_retired_page_with_mark(conn, path);
  if (!retired) return std::unexpected(std::move(retired.error()));
  if (!*retired) return PathReuseVerdict::Ambiguous;
  auto mark = history::query_history_page_mark(conn, **retired);
  if (!mark) return std::unexpected(std::move(mark.error()));
  // A mark that no longer reads says nothing either way.
  if (!*mark) return PathReuseVerdict::Ambiguous;
  return identity_mark_matches(**mark, bytes);
}

}  // namespace

// Pages without a mark are passed over even when they were retired later: with a marked page
// retired at 100 and an unmarked one at 200, the page from 100 is the answer. The id breaks ties
// between equal times, so the choice is stable.
Result<std::optional<history::HistoryPageId>> query_retired_page_with_mark(sqlite::Connection& conn, std::string_view path) {
  using Out = std::optional<history::HistoryPageId>;
  auto stmt = conn.prepare_cached(
      "SELECT id FROM history_pages WHERE path IS NULL AND retired_path = ?1 AND mark_content IS NOT NULL ORDER BY "
      "retired_at_ms DESC, id DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes before the bind.
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(1, path); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Out();
  // The id is copied into a string before the reset, since SQLite's column memory does not outlive
  // it.
  const std::string id = stmt->column_blob(0);
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  auto page = history::array_of<16>(id);
  if (!page) return std::unexpected(id_length_error("history page id", id.size()));
  return Out(*page);
}

// One stored id that is not 16 bytes fails the whole read, so the caller never receives a partial
// list as if it were complete.
Result<HistoryPageIds> select_bound_history_pages(sqlite::Connection& conn, const VaultId& generation,
                                                  const PageId& page_id) {
  auto stmt = conn.prepare_cached(
      "SELECT page FROM history_bindings WHERE generation = ?1 AND page_id = ?2 ORDER BY page");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(generation)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, view_of(page_id)); !r) return std::unexpected(std::move(r.error()));
  HistoryPageIds out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string id = stmt->column_blob(0);
    auto page = history::array_of<16>(id);
    if (!page) return std::unexpected(id_length_error("history binding page", id.size()));
    out.push_back(*page);
  }
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<HistoryPageIds> history_pages_bound_to(history::HistoryDb& db, std::string_view vault_id,
                                              const VaultId& generation, const PageId& page_id) {
  return with_reader(db, vault_id, HistoryPageIds{},
                     [&](sqlite::Connection& c) { return select_bound_history_pages(c, generation, page_id); });
}

// Without a store the class is the page alone, so the caller still gets the page it asked about
// and not an empty list.
Result<HistoryPageIds> history_alias_class(history::HistoryDb& db, std::string_view vault_id,
                                           const history::HistoryPageId& page) {
  return with_reader(db, vault_id, HistoryPageIds{page},
                     [&](sqlite::Connection& c) { return history::history_page_class(c, page); });
}

// Each NOT EXISTS rules out one kind of tie to other data. A page with no records passes, and so
// does a NULL provenance, which counts as observed. A single projection revision with shared = 0
// is enough for false, because that record is still pending. An id without a row in history_pages
// also gives false.
Result<bool> query_history_page_observed(sqlite::Connection& conn, const history::HistoryPageId& page) {
  return answers_row(
      conn,
      "SELECT 1 FROM history_pages p WHERE p.id = ?1 AND COALESCE(p.mark_provenance, 'observed') = 'observed' AND NOT "
      "EXISTS (SELECT 1 FROM history_records r WHERE r.page = p.id AND NOT (r.kind = 'revision' AND r.revision_kind = "
      "'projection' AND r.own = 1 AND r.shared = 2)) AND NOT EXISTS (SELECT 1 FROM history_bindings b WHERE b.page = "
      "p.id) AND NOT EXISTS (SELECT 1 FROM history_aliases a WHERE a.alias = p.id OR a.canonical = p.id)",
      [&](sqlite::Statement& s) { return s.bind_blob(1, view_of(page)); });
}

// Without a store the answer is false, so a page that could not be looked up is not taken for a
// disposable one.
Result<bool> history_page_is_observed(history::HistoryDb& db, std::string_view vault_id,
                                      const history::HistoryPageId& page) {
  return with_reader(db, vault_id, false, [&](sqlite::Connection& c) { return query_history_page_observed(c, page); });
}

// Unlike query_retired_page_with_mark, this accepts a page without a mark. Which of several
// matches is found makes no difference, so one row is enough.
Result<bool> retired_page_holds_path(sqlite::Connection& conn, std::string_view path) {
  return answers_row(conn, "SELECT 1 FROM history_pages WHERE path IS NULL AND retired_path = ?1 LIMIT 1",
                     [&](sqlite::Statement& s) { return s.bind(1, path); });
}

// Runs several statements without a transaction of its own; the caller must hold one if they are
// to take effect together. `from` and `into` must differ, because the last step deletes `from`.
// The mark of `into` is left as it is, and the returned one is empty when `from` had none.
Result<std::optional<history::IdentityMark>> absorb_history_page(sqlite::Connection& conn, RandomSource& random,
                                                                 const history::HistoryPageId& from,
                                                                 const history::HistoryPageId& into) {
  // The mark is read first because it lives on the row that is deleted at the end.
  auto mark = history::query_history_page_mark(conn, from);
  if (!mark) return std::unexpected(std::move(mark.error()));
  // The records' sealed bytes name their page, so pending ones take fresh nonces.
  if (auto r = renonce_pending_history_records(conn, "page = ?1 OR source_page = ?1", view_of(from), std::nullopt,
                                               random);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // These updates follow the renonce, whose filter still finds rows by the old id. Bindings and
  // aliases are not moved, which suits a page that query_history_page_observed accepts, since such
  // a page has none.
  for (std::string_view sql : {std::string_view("UPDATE history_records SET page = ?2 WHERE page = ?1"),
                               std::string_view("UPDATE history_records SET source_page = ?2 WHERE source_page = ?1"),
                               std::string_view("UPDATE history_pages SET mark_source_page = ?2 WHERE mark_source_page = ?1")}) {
    auto r = run(conn, sql, [&](sqlite::Statement& s) -> Result<void> {
      if (auto b = s.bind_blob(1, view_of(from)); !b) return b;
      return s.bind_blob(2, view_of(into));
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  auto gone = run(conn, "DELETE FROM history_pages WHERE id = ?1",
                  [&](sqlite::Statement& s) { return s.bind_blob(1, view_of(from)); });
  if (!gone) return std::unexpected(std::move(gone.error()));
  return *mark;
}

// The comparison is exact: one changed byte gives DifferentDocument. Ambiguous is never returned
// from here; it arises only where no mark could be found or read.
PathReuseVerdict identity_mark_matches(const history::IdentityMark& mark, std::string_view bytes) {
  const auto hash = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return view_of(hash) == view_of(mark.content) ? PathReuseVerdict::SameDocument : PathReuseVerdict::DifferentDocument;
}

PathReuseVerdict read_identity_mark(history::HistoryDb& db, std::string_view vault_id, std::string_view path,
                                    std::string_view bytes) {
  // A vault without a store ends in Ambiguous with no log line; only a failed read reaches the
  // warning below.
  auto verdict = with_reader(db, vault_id, PathReuseVerdict::Ambiguous,
                             [&](sqlite::Connection& c) { return verdict_at(c, path, bytes); });
  if (verdict) return *verdict;
  log::warn(kTarget, "the identity mark could not be read; the path-reuse question degrades to ambiguous",
            {{"vault_id", vault_id}, {"path", path}, {"error", verdict.error().message()}});
  return PathReuseVerdict::Ambiguous;
}

}  // namespace tovel::sync::history_lane
