/*
 * Decides which page id a capture at a path belongs to, and reads and writes the rows behind that
 * decision: bindings, identity marks, aliases, sequence numbers and records. resolve_or_mint_page
 * drives the lookup, going from the live page to a marked retired one, then to the hint, and last
 * to a random id. The functions share no state but the connection and open no transaction, so a
 * caller that needs several of them to take effect together must wrap them in one. A failed bind
 * or step ends the work and travels back as the Result's error.
 */
#include "features/history/db/pages.hpp"

#include "kernel/log/log.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel::features::history::db";

// Moves an error into a Result of another value type: a failed Result<Statement> cannot itself be
// returned as a Result<ResolvedPage>.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// A 12-byte id in history_pages gives "history page id: expected 16 bytes, found 12".
AppError length_error(std::string_view what, std::size_t expected, std::size_t found) {
  return AppError::io(IoError::with_message(IoErrorKind::InvalidData, std::string(what) + ": expected " +
                                                                          std::to_string(expected) + " bytes, found " +
                                                                          std::to_string(found)));
}

// The new row is live at once, and the mark and retirement columns take their defaults. There is
// no conflict clause, so callers come here with an id they have just found absent or drawn at
// random.
Result<void> insert_page(sqlite::Connection& conn, const HistoryPageId& id, std::string_view rel_path) {
  auto stmt = conn.prepare_cached("INSERT INTO history_pages (id, path) VALUES (?1, ?2)");
  if (!stmt) return fail<void>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(id)); !r) return r;
  if (auto r = stmt->bind(2, rel_path); !r) return r;
  return stmt->run();
}

// The id is not looked up first; uniqueness rests on 16 random bytes not repeating. A failed fill
// returns before the insert, so the zeroed id is not stored.
Result<HistoryPageId> mint_page(sqlite::Connection& conn, std::string_view rel_path, RandomSource& random) {
  HistoryPageId id{};
  if (auto r = random.fill(id); !r) return fail<HistoryPageId>(std::move(r.error()));
  if (auto r = insert_page(conn, id, rel_path); !r) return fail<HistoryPageId>(std::move(r.error()));
  return id;
}

// The mark stays as raw bytes because it is just compared with a content hash; a mark of the wrong
// length compares unequal instead of failing the capture.
struct RetiredPage {
  HistoryPageId id{};
  std::string mark_content;
};

Result<std::optional<RetiredPage>> last_retired_with_mark(sqlite::Connection& conn, std::string_view rel_path) {
  // The latest retirement wins: of two pages retired from one path at 100 and 200, the second is
  // returned. The id breaks a tie in time, so the choice does not depend on row order. Pages
  // retired without a mark are passed over.
  auto stmt = conn.prepare_cached(
      "SELECT id, mark_content FROM history_pages WHERE path IS NULL AND retired_path = ?1 AND mark_content IS NOT NULL "
      "ORDER BY retired_at_ms DESC, id DESC LIMIT 1");
  if (!stmt) return fail<std::optional<RetiredPage>>(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return fail<std::optional<RetiredPage>>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::optional<RetiredPage>>(std::move(row.error()));
  if (!*row) return std::optional<RetiredPage>();
  const std::string id = stmt->column_blob(0);
  auto page = array_of<16>(id);
  if (!page) return fail<std::optional<RetiredPage>>(length_error("history page id", 16, id.size()));
  return std::optional<RetiredPage>(RetiredPage{*page, stmt->column_blob(1)});
}

// Binds the hinted page (derived from the note's sync page) to the path.
Result<ResolvedPage> bind_page_path(sqlite::Connection& conn, const HistoryPageId& hint, std::string_view rel_path,
                                    RandomSource& random) {
  auto stmt = conn.prepare_cached("SELECT path, retired_path FROM history_pages WHERE id = ?1");
  if (!stmt) return fail<ResolvedPage>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(hint)); !r) return fail<ResolvedPage>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<ResolvedPage>(std::move(row.error()));
  if (!*row) {
    // Lets go of the SELECT before the insert writes to the same table.
    stmt = sqlite::Statement();
    if (auto r = insert_page(conn, hint, rel_path); !r) return fail<ResolvedPage>(std::move(r.error()));
    return ResolvedPage{hint, false};
  }
  const auto live = stmt->column_optional_text(0);
  const auto retired = stmt->column_optional_text(1);
  stmt = sqlite::Statement();
  // The hinted page is taken when it is unbound and was either retired from this very path or has
  // no retired path recorded. For a capture at "b.md", a page retired from "b.md" is revived,
  // while one retired from "a.md" leads to a fresh page with ambiguous false. A page still live at
  // "a.md" also leads to a fresh page, but with ambiguous true.
  if (!live && (!retired || *retired == rel_path)) {
    if (auto r = revive_history_page(conn, hint, rel_path); !r) return fail<ResolvedPage>(std::move(r.error()));
    return ResolvedPage{hint, false};
  }
  // Retired elsewhere: another note's past. Live elsewhere: two notes name one sync page.
  auto fresh = mint_page(conn, rel_path, random);
  if (!fresh) return fail<ResolvedPage>(std::move(fresh.error()));
  return ResolvedPage{*fresh, live.has_value()};
}

}  // namespace

// The row is chosen by id alone. The caller must already know that the path is free, as
// resolve_or_mint_page does from live_page_at; an id with no row changes nothing and still
// succeeds.
Result<void> revive_history_page(sqlite::Connection& conn, const HistoryPageId& page, std::string_view rel_path) {
  auto stmt = conn.prepare_cached("UPDATE history_pages SET path = ?2, retired_path = NULL, retired_at_ms = NULL WHERE id = ?1");
  if (!stmt) return fail<void>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return r;
  if (auto r = stmt->bind(2, rel_path); !r) return r;
  return stmt->run();
}

// Takes a single step, so it counts on a path being bound to at most one page.
Result<std::optional<HistoryPageId>> live_page_at(sqlite::Connection& conn, std::string_view rel_path) {
  auto stmt = conn.prepare_cached("SELECT id FROM history_pages WHERE path = ?1");
  if (!stmt) return fail<std::optional<HistoryPageId>>(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return fail<std::optional<HistoryPageId>>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::optional<HistoryPageId>>(std::move(row.error()));
  if (!*row) return std::optional<HistoryPageId>();
  const std::string id = stmt->column_blob(0);
  auto page = array_of<16>(id);
  if (!page) return fail<std::optional<HistoryPageId>>(length_error("history page id", 16, id.size()));
  return page;
}

Result<std::set<std::string, std::less<>>> retired_marked_paths(sqlite::Connection& conn) {
  using Out = std::set<std::string, std::less<>>;
  // These conditions must stay in line with those of last_retired_with_mark. If this set left out
  // a path that the other query would match, resolve_or_mint_page would skip the search and miss
  // the retired page.
  auto stmt = conn.prepare_cached(
      "SELECT DISTINCT retired_path FROM history_pages WHERE path IS NULL AND retired_path IS NOT NULL "
      "AND mark_content IS NOT NULL");
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  Out paths;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<Out>(std::move(row.error()));
    if (!*row) return paths;
    paths.insert(stmt->column_text(0));
  }
}

Result<ResolvedPage> resolve_or_mint_page(sqlite::Connection& conn, std::string_view rel_path,
                                          const Provenance& provenance, const ContentHash& content,
                                          const std::optional<HistoryPageId>& hint, RandomSource& random,
                                          const std::set<std::string, std::less<>>* retired_paths) {
  auto live = live_page_at(conn, rel_path);
  if (!live) return fail<ResolvedPage>(std::move(live.error()));
  if (*live) return ResolvedPage{**live, false};

  // A null set means that nothing is known in advance, so the store is searched. A set without the
  // path stands in for an empty search result and saves the query.
  auto retired = retired_paths != nullptr && !retired_paths->contains(rel_path)
                     ? Result<std::optional<RetiredPage>>(std::optional<RetiredPage>())
                     : last_retired_with_mark(conn, rel_path);
  if (!retired) return fail<ResolvedPage>(std::move(retired.error()));
  if (*retired) {
    const RetiredPage& r = **retired;
    // A path is never identity by itself: only an observation that asserts
    // continuity brings a deleted note's page back.
    const bool continuity = provenance.kind == Provenance::Kind::Recovery ||
                            (provenance.kind == Provenance::Kind::Restore && provenance.source.page == r.id);
    if (continuity) {
      if (auto revived = revive_history_page(conn, r.id, rel_path); !revived) return fail<ResolvedPage>(std::move(revived.error()));
      return ResolvedPage{r.id, false};
    }
    auto fresh = mint_page(conn, rel_path, random);
    if (!fresh) return fail<ResolvedPage>(std::move(fresh.error()));
    // The old page stays retired and the capture gets a new id. Equal content is what makes this
    // ambiguous: a note deleted and then seen again with the same bytes may be the same note,
    // whereas different bytes are taken as a new one.
    return ResolvedPage{*fresh, r.mark_content == bytes_of(content)};
  }
  // Reached when no marked page was retired from this path; when there is one, the branch above
  // decides and the hint is not consulted.
  if (hint) return bind_page_path(conn, *hint, rel_path, random);
  auto fresh = mint_page(conn, rel_path, random);
  if (!fresh) return fail<ResolvedPage>(std::move(fresh.error()));
  return ResolvedPage{*fresh, false};
}

Result<std::optional<IdentityMark>> query_history_page_mark(sqlite::Connection& conn, const HistoryPageId& page) {
  using Out = std::optional<IdentityMark>;
  auto stmt = conn.prepare_cached(
      "SELECT mark_content, mark_provenance, mark_source_page, mark_source_actor, mark_source_seq "
      "FROM history_pages WHERE id = ?1");
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<Out>(std::move(row.error()));
  if (!*row || stmt->column_is_null(0)) return Out();
  auto content = array_of<32>(stmt->column_blob(0));
  if (!content) return Out();
  std::optional<RestoreSource> source;
  auto source_page = array_of<16>(stmt->column_blob(2));
  auto source_actor = actor_of_blob(stmt->column_blob(3));
  const std::int64_t source_seq = stmt->column_is_integer(4) ? stmt->column_int(4) : 0;
  // The source is taken whole or not at all. A page id of the wrong length, an unreadable actor,
  // or a seq that is zero, negative or not an integer leaves it unset, while the mark itself is
  // still returned.
  if (source_page && source_actor && source_seq > 0) source = RestoreSource{*source_page, *source_actor, source_seq};
  return Out(IdentityMark{*content, Provenance::from_label(stmt->column_text(1), source)});
}

Result<void> write_history_page_mark(sqlite::Connection& conn, const HistoryPageId& page, const IdentityMark& mark) {
  auto stmt = conn.prepare_cached(
      "UPDATE history_pages SET mark_content = ?2, mark_provenance = ?3, mark_source_page = ?4, "
      "mark_source_actor = ?5, mark_source_seq = ?6 WHERE id = ?1");
  if (!stmt) return fail<void>(std::move(stmt.error()));
  Result<void> r = stmt->bind_blob(1, bytes_of(page));
  if (r) r = stmt->bind_blob(2, bytes_of(mark.content));
  if (r) r = stmt->bind(3, mark.provenance.label());
  if (mark.provenance.kind == Provenance::Kind::Restore) {
    if (r) r = stmt->bind_blob(4, bytes_of(mark.provenance.source.page));
    if (r) r = stmt->bind_blob(5, actor_blob(mark.provenance.source.actor));
    if (r) r = stmt->bind(6, mark.provenance.source.seq);
  } else {
    // The UPDATE covers the source columns for every kind of mark, so these nulls wipe out the
    // source that an earlier Restore mark may have left on the page.
    for (int i = 4; r && i <= 6; ++i) r = stmt->bind_null(i);
  }
  if (r) r = stmt->run();
  return r;
}

Result<std::vector<HistoryPageId>> history_page_class(sqlite::Connection& conn, const HistoryPageId& page) {
  // Goes from the page to its canonical id, or to itself when it is no alias, and then adds the
  // aliases of that id. With aliases B and C of A, asking for A, B or C gives A, B, C; a page
  // without aliases gives just itself. One alias step is followed, so a canonical id is expected
  // not to be an alias in turn.
  auto stmt = conn.prepare_cached(
      "WITH class(id) AS ("
      " SELECT COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1)"
      " UNION SELECT alias FROM history_aliases"
      "  WHERE canonical = COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1))"
      " SELECT id FROM class ORDER BY id");
  if (!stmt) return fail<std::vector<HistoryPageId>>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<std::vector<HistoryPageId>>(std::move(r.error()));
  std::vector<HistoryPageId> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<std::vector<HistoryPageId>>(std::move(row.error()));
    if (!*row) return out;
    const std::string id = stmt->column_blob(0);
    auto p = array_of<16>(id);
    if (!p) return fail<std::vector<HistoryPageId>>(length_error("history page id", 16, id.size()));
    out.push_back(*p);
  }
}

Result<DrawnCoordinate> next_history_seq(sqlite::Connection& conn, AccountCoordinates* drawer,
                                         std::optional<std::uint64_t> actor, int shared,
                                         const std::optional<SealNonce>& nonce) {
  const bool has_drawer = drawer != nullptr && actor.has_value();
  if (has_drawer) {
    auto drawn = drawer->draw_history_seq_floor(*actor);
    // The nonce is passed on for shared 0 alone; with any other value the coordinate carries none.
    if (drawn) return DrawnCoordinate{*actor, *drawn, shared, shared == 0 ? nonce : std::nullopt, false};
    log::warn(kTarget, "history could not draw a coordinate; recording local only",
              {{"error", drawn.error().message()}});
  }
  // The fallback numbers actor 0 from this store's own rows, across all planes: a highest seq of 7
  // gives 8, and a store without such rows gives 1. The number is not reserved, so the record must
  // be inserted before the next draw or both get the same seq.
  auto stmt = conn.prepare_cached("SELECT COALESCE(MAX(seq), 0) + 1 FROM history_records WHERE actor = ?1");
  if (!stmt) return fail<DrawnCoordinate>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, actor_blob(0)); !r) return fail<DrawnCoordinate>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<DrawnCoordinate>(std::move(row.error()));
  if (!*row) return fail<DrawnCoordinate>(sqlite::no_rows_failure());
  return DrawnCoordinate{0, stmt->column_int(0), 2, std::nullopt, has_drawer};
}

Result<void> insert_history_record(sqlite::Connection& conn, const HistoryRecordRow& row) {
  auto stmt = conn.prepare_cached(
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, at_ms, own, shared, nonce, path, "
      "revision_kind, actors, provenance, source_page, source_actor, source_seq, content, content_state, "
      "checkpoint_id, label, generation, page_id, blob, blob_len, blob_sha, blob_nonce) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
      "?24, ?25, ?26, ?27)");
  if (!stmt) return fail<void>(std::move(stmt.error()));
  // Starts out as success and carries the first failure through the binds. The helpers and the
  // plain binds test it before acting, so after an error nothing more is bound and the insert does
  // not run.
  Result<void> r;
  auto blob_or_null = [&](int i, const std::optional<std::string>& v) {
    if (r) r = v ? stmt->bind_blob(i, *v) : stmt->bind_null(i);
  };
  auto int_or_null = [&](int i, const std::optional<std::int64_t>& v) {
    if (r) r = v ? stmt->bind(i, *v) : stmt->bind_null(i);
  };
  auto text_or_null = [&](int i, const std::optional<std::string>& v) {
    if (r) r = stmt->bind(i, v);
  };
  r = stmt->bind_blob(1, bytes_of(row.plane));
  if (r) r = stmt->bind_blob(2, actor_blob(row.actor));
  if (r) r = stmt->bind(3, row.seq);
  if (r) r = stmt->bind(4, std::string_view(row.kind));
  if (r) r = stmt->bind_blob(5, bytes_of(row.page));
  if (r) r = stmt->bind(6, row.minted_at_ms);
  int_or_null(7, row.at_ms);
  if (r) r = stmt->bind(8, std::int64_t{row.own ? 1 : 0});
  if (r) r = stmt->bind(9, std::int64_t{row.shared});
  blob_or_null(10, row.nonce ? std::optional<std::string>(std::string(bytes_of(*row.nonce))) : std::nullopt);
  text_or_null(11, row.path);
  text_or_null(12, row.revision_kind);
  blob_or_null(13, row.actors);
  text_or_null(14, row.provenance ? std::optional<std::string>(std::string(row.provenance->label())) : std::nullopt);
  // For any provenance but Restore the three source columns are stored as NULL, whatever the
  // source member holds.
  const bool restore = row.provenance && row.provenance->kind == Provenance::Kind::Restore;
  blob_or_null(15, restore ? std::optional<std::string>(std::string(bytes_of(row.provenance->source.page))) : std::nullopt);
  blob_or_null(16, restore ? std::optional<std::string>(actor_blob(row.provenance->source.actor)) : std::nullopt);
  int_or_null(17, restore ? std::optional<std::int64_t>(row.provenance->source.seq) : std::nullopt);
  blob_or_null(18, row.content ? std::optional<std::string>(std::string(bytes_of(*row.content))) : std::nullopt);
  text_or_null(19, row.content_state);
  blob_or_null(20, row.checkpoint_id);
  text_or_null(21, row.label);
  blob_or_null(22, row.generation);
  blob_or_null(23, row.page_id);
  blob_or_null(24, row.blob);
  int_or_null(25, row.blob_len);
  blob_or_null(26, row.blob_sha);
  blob_or_null(27, row.blob_nonce);
  if (r) r = stmt->run();
  return r;
}

}  // namespace tovel::history
