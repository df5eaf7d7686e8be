/*
 * Ties pages of the history store to the synced pages of a vault generation, through a binding row
 * with its "bind" record, a live path for the page, and one alias class for the history pages
 * bound to the same synced page. The entry points taking a lane context write inside a transaction
 * that is committed whole or rolled back. Sequence numbers are drawn through LaneCoordinates,
 * which answers from the lane's context. When a draw falls back to local numbering, a new binding
 * is undone, and so is a join that has a root plane.
 */
#include "features/sync/drive/history_lane/bind.hpp"

#include <set>

#include "components/sync_protocol/history.hpp"
#include "features/history/commands/deleted.hpp"
#include "features/history/db/prune.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/drive/history_lane/push.hpp"
#include "features/sync/drive/history_lane/statements.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync::history_lane {
namespace {

constexpr std::string_view kTarget = "tovel::sync::history_lane";

// The class of ?1 as the alias rows give it.
constexpr std::string_view kClassOf =
    "SELECT COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1) UNION SELECT alias FROM "
    "history_aliases WHERE canonical = COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1)";

// With alias rows B to A and C to A, the class of B is {A, B, C}, and the last condition leaves A
// and C to search. MAX over no rows still returns one row holding NULL, so the column is tested as
// well as the row; an empty result means no other id was forgotten on this plane.
Result<std::optional<std::int64_t>> latest_forget_of_others(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                            const history::HistoryPageId& page) {
  using Out = std::optional<std::int64_t>;
  auto stmt = conn.prepare_cached(
      "SELECT MAX(minted_at_ms) FROM history_records WHERE kind = 'forget' AND plane = ?2 AND page IN (" +
      std::string(kClassOf) + ") AND page <> ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The statement is cached and reused, and SQLite refuses to bind to one that was stepped and not
  // reset. The reset after reading ends the row, so the column is copied out before it.
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(page)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  Out out;
  if (*row && !stmt->column_is_null(0)) out = stmt->column_int(0);
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The bound is inclusive because the join copies a forget at the very moment it compares with:
// once 500 is copied to this page, a later join finds 500 >= 500 and adds nothing.
Result<bool> has_forget_since(sqlite::Connection& conn, const history::HistoryPlane& plane,
                              const history::HistoryPageId& page, std::int64_t since_ms) {
  return answers_row(conn,
                     "SELECT 1 FROM history_records WHERE kind = 'forget' AND plane = ?2 AND page = ?1 AND "
                     "minted_at_ms >= ?3 LIMIT 1",
                     [&](sqlite::Statement& s) -> Result<void> {
                       if (auto r = s.bind_blob(1, view_of(page)); !r) return r;
                       if (auto r = s.bind_blob(2, view_of(plane)); !r) return r;
                       return s.bind(3, since_ms);
                     });
}

Result<void> bind_page_row(sqlite::Connection& conn, std::string_view sql, const history::HistoryPageId& page) {
  return run(conn, sql, [&](sqlite::Statement& s) { return s.bind_blob(1, view_of(page)); });
}

// Frees the pages the join's forgets emptied; a failure only leaves them for a later pass.
void reclaim_history_free_pages(sqlite::Connection& conn) {
  auto vacuum = conn.prepare("PRAGMA incremental_vacuum");
  Result<bool> step = vacuum ? vacuum->step() : Result<bool>(std::unexpected(vacuum.error()));
  while (step && *step) step = vacuum->step();
  if (!step) log::debug(kTarget, "history store did not reclaim free pages", {{"error", step.error().message()}});
}

// NextPage means this bound page already lives at another path, so another one may still take the
// path. Refused ends the whole search, since the obstacle is the path itself or the page is
// already there.
enum class ClaimTry : std::uint8_t { Claimed, Refused, NextPage };

Result<ClaimTry> try_claim(sqlite::Connection& conn, RandomSource& random, std::string_view path,
                           const history::HistoryPageId& bound) {
  auto occupant = history::live_page_at(conn, path);
  if (!occupant) return std::unexpected(std::move(occupant.error()));
  // An empty occupant compares unequal to any page, so this matches only when the bound page
  // already lives at the path and there is nothing to write.
  if (*occupant == bound) return ClaimTry::Refused;
  if (*occupant) {
    auto disposable = query_history_page_observed(conn, **occupant);
    if (!disposable) return std::unexpected(std::move(disposable.error()));
    if (!*disposable) return ClaimTry::Refused;  // a page with a history of its own keeps the path
  } else {
    // Whether a re-created note continues a deleted one is the identity question's, not a claim's.
    auto retired = retired_page_holds_path(conn, path);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (*retired) return ClaimTry::Refused;
  }
  // The bound page is not the occupant at this point, so a path on its row is a different one, and
  // the claim does not move it.
  auto elsewhere = answers_row(conn, "SELECT 1 FROM history_pages WHERE id = ?1 AND path IS NOT NULL",
                               [&](sqlite::Statement& s) { return s.bind_blob(1, view_of(bound)); });
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
  if (*elsewhere) return ClaimTry::NextPage;
  // A binding can name a page that has no row here yet; without this insert the path update below
  // would match nothing.
  if (auto r = bind_page_row(conn, "INSERT OR IGNORE INTO history_pages (id) VALUES (?1)", bound); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::optional<history::IdentityMark> mark;
  if (*occupant) {
    // The mark obtained from absorbing the occupant is carried past the path update and written to
    // the bound page last. Without an occupant there is no mark to carry.
    auto absorbed = absorb_history_page(conn, random, **occupant, bound);
    if (!absorbed) return std::unexpected(std::move(absorbed.error()));
    mark = *absorbed;
  }
  // Clearing the retired columns brings a retired bound page back to life at this path, whereas
  // place_derived_page turns a retired page away.
  auto placed = run(conn, "UPDATE history_pages SET path = ?2, retired_path = NULL, retired_at_ms = NULL WHERE id = ?1",
                    [&](sqlite::Statement& s) -> Result<void> {
                      if (auto r = s.bind_blob(1, view_of(bound)); !r) return r;
                      return s.bind(2, path);
                    });
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (mark) {
    if (auto r = history::write_history_page_mark(conn, bound, *mark); !r) return std::unexpected(std::move(r.error()));
  }
  return ClaimTry::Claimed;
}

// The derived page's row made live at the path; false when it is retired.
Result<bool> place_derived_page(sqlite::Connection& conn, const history::HistoryPageId& page, std::string_view path) {
  auto stmt = conn.prepare_cached("SELECT path, retired_path FROM history_pages WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(page)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool exists = *row;
  // Retired means no live path but a remembered one. A row with neither is not retired and is
  // given the path by the update.
  const bool retired = exists && stmt->column_is_null(0) && !stmt->column_is_null(1);
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (retired) return false;
  auto placed = run(conn,
                    exists ? "UPDATE history_pages SET path = ?2 WHERE id = ?1"
                           : "INSERT INTO history_pages (id, path) VALUES (?1, ?2)",
                    [&](sqlite::Statement& s) -> Result<void> {
                      if (auto r = s.bind_blob(1, view_of(page)); !r) return r;
                      return s.bind(2, path);
                    });
  if (!placed) return std::unexpected(std::move(placed.error()));
  return true;
}

}  // namespace

Result<std::uint64_t> LaneCoordinates::device_actor_id() {
  if (context_.actor == 0) return std::unexpected(AppError::sync("this device has no actor for the vault's history"));
  return context_.actor;
}

Result<std::optional<history::HistoryPlane>> LaneCoordinates::vault_root(std::string_view) {
  // The argument is unused because the context serves one vault. A default plane is reported as a
  // success without a root, not as an error.
  if (context_.plane == history::HistoryPlane{}) return std::optional<history::HistoryPlane>();
  return std::optional<history::HistoryPlane>(context_.plane);
}

Result<std::int64_t> LaneCoordinates::draw_history_seq_floor(std::uint64_t actor) {
  // Only this draw needs the account store, so a context without one can still answer for its
  // actor and plane.
  if (!context_.account) return std::unexpected(AppError::sync("the history lane has no account store"));
  return sync::draw_history_seq_floor(*context_.account, actor);
}

// The result keeps a pointer to `coordinates`, so callers hold that object in a local that
// outlives the capture context.
HistoryCaptureContext lane_capture_context(HistoryLaneContext& context, LaneCoordinates& coordinates) {
  return {history::resolve_history_plane(context.history, &coordinates, context.local_id, false), &coordinates};
}

// Adds the binding row and, when it is new, a "bind" record under a freshly drawn seq. False means
// that the binding was already there or that the draw fell back to local numbering. In the second
// case the row is already inserted, so the caller has to run this in a transaction and roll back
// on false.
Result<bool> bind_history_page(sqlite::Connection& conn, RandomSource& random, const VaultId& generation,
                               const PageId& page_id, const history::HistoryPageId& page,
                               const HistoryCaptureContext& capture, std::int64_t now_ms) {
  auto inserted = run_counted(conn, "INSERT OR IGNORE INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)",
                              [&](sqlite::Statement& s) -> Result<void> {
                                if (auto r = s.bind_blob(1, view_of(generation)); !r) return r;
                                if (auto r = s.bind_blob(2, view_of(page_id)); !r) return r;
                                return s.bind_blob(3, view_of(page));
                              });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted == 0) return false;
  std::optional<history::SealNonce> nonce;
  if (capture.capture.shared == 0) {
    auto fresh = fresh_nonce(random);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    nonce = *fresh;
  }
  auto drawn = history::next_history_seq(conn, capture.drawer, capture.capture.actor, capture.capture.shared, nonce);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  if (drawn->local_fallback) return false;
  history::HistoryRecordRow row;
  row.plane = capture.capture.plane;
  // Actor, shared value and nonce are taken from the draw and not from the capture, so the record
  // carries the values its seq was drawn with.
  row.actor = drawn->actor;
  row.seq = drawn->seq;
  row.kind = "bind";
  row.page = page;
  row.minted_at_ms = now_ms;
  row.own = true;
  row.shared = drawn->shared;
  row.nonce = drawn->nonce;
  row.generation = std::string(view_of(generation));
  row.page_id = std::string(view_of(page_id));
  if (auto r = history::insert_history_record(conn, row); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<bool> bind_page_history(HistoryLaneContext& context, const VaultId& generation, const PageId& page_id,
                               const history::HistoryPageId& page) {
  LaneCoordinates coordinates(context);
  const HistoryCaptureContext capture = lane_capture_context(context, coordinates);
  if (!capture.root_plane()) return false;
  bool bound = false;
  auto written = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto made = bind_history_page(conn, context.history.random(), generation, page_id, page, capture,
                                  lane_now_ms(context));
    if (!made) return std::unexpected(std::move(made.error()));
    bound = *made;
    // The rollback removes a binding row whose draw fell back. If it stayed, the next attempt
    // would find the row, return false and never write the "bind" record.
    return bound ? tx->commit() : tx->rollback();
  }, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return bound;
}

// Tries the bound pages in the given order, each in its own transaction. For path "b.md" and pages
// P and Q, with P living at "a.md", P gives NextPage and Q is tried next; the first Claimed or
// Refused settles the answer. An empty list returns false.
Result<bool> claim_history_page_paths(HistoryLaneContext& context, std::string_view path,
                                      const HistoryPageIds& bound_pages) {
  for (const auto& bound : bound_pages) {
    ClaimTry outcome = ClaimTry::Refused;
    auto tried = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      auto t = try_claim(conn, context.history.random(), path, bound);
      if (!t) return std::unexpected(std::move(t.error()));
      outcome = *t;
      return outcome == ClaimTry::Claimed ? tx->commit() : tx->rollback();
    }, true);
    if (!tried) return std::unexpected(std::move(tried.error()));
    if (outcome == ClaimTry::Claimed) return true;
    if (outcome == ClaimTry::Refused) return false;
  }
  return false;
}

// Gives a path without any history page the page derived from the plane and the synced page id. It
// backs out with false when a live or retired page holds the path, when the derived page is itself
// retired, or when no new binding results. These are ordinary outcomes: the rollback succeeds and
// `recorded` stays false.
Result<bool> record_history_page_path(HistoryLaneContext& context, std::string_view path, const VaultId& generation,
                                      const PageId& page_id) {
  LaneCoordinates coordinates(context);
  const HistoryCaptureContext capture = lane_capture_context(context, coordinates);
  if (!capture.root_plane()) return false;
  const history::HistoryPageId derived = sync_protocol::derive_history_page_id(capture.capture.plane, page_id);
  bool recorded = false;
  auto written = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto live = history::live_page_at(conn, path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) return tx->rollback();
    auto retired = retired_page_holds_path(conn, path);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (*retired) return tx->rollback();
    auto placed = place_derived_page(conn, derived, path);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!*placed) return tx->rollback();
    auto bound = bind_history_page(conn, context.history.random(), generation, page_id, derived, capture,
                                   lane_now_ms(context));
    if (!bound) return std::unexpected(std::move(bound.error()));
    recorded = *bound;
    // The path placed above shares the binding's fate: if the binding already existed or its draw
    // fell back, the path is undone too.
    return recorded ? tx->commit() : tx->rollback();
  }, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return recorded;
}

// Merges the alias classes of the history pages bound to one synced page and levels their forgets.
// An empty optional means the join could not be made this time, an empty list means nothing is
// bound, and otherwise the list holds the whole class with its canonical id first.
Result<std::optional<HistoryPageIds>> alias_history_pages(HistoryLaneContext& context, const VaultId& generation,
                                                          const PageId& page_id) {
  using Out = std::optional<HistoryPageIds>;
  LaneCoordinates coordinates(context);
  const HistoryCaptureContext join = lane_capture_context(context, coordinates);
  // The join may have to record forgets under this device's actor, so it is not started without
  // one.
  if (!join.capture.actor) return Out();
  const history::HistoryPlane& plane = join.capture.plane;
  Out joined;
  bool fell_back = false;
  auto written = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto bound = select_bound_history_pages(conn, generation, page_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    std::set<history::HistoryPageId> ids;
    for (const auto& page : *bound) {
      auto members = history::history_page_class(conn, page);
      if (!members) return std::unexpected(std::move(members.error()));
      ids.insert(members->begin(), members->end());
    }
    if (ids.empty()) {
      joined = HistoryPageIds{};
      return tx->rollback();
    }
    // Rows are dropped on both sides before new ones are written, so no member keeps pointing at a
    // former canonical. Merging {A, B} with {C, D} drops B to A and D to C, then writes B, C and D
    // to A.
    for (const auto& id : ids) {
      if (auto r = bind_page_row(conn, "DELETE FROM history_aliases WHERE alias = ?1 OR canonical = ?1", id); !r) return r;
    }
    // The set is ordered, so the smallest id becomes canonical whatever order the bindings were
    // read in. A class of one gets no alias row.
    const history::HistoryPageId canonical = *ids.begin();
    for (const auto& id : ids) {
      if (id == canonical) continue;
      auto r = run(conn, "INSERT INTO history_aliases (alias, canonical) VALUES (?1, ?2)",
                   [&](sqlite::Statement& s) -> Result<void> {
                     if (auto b = s.bind_blob(1, view_of(id)); !b) return b;
                     return s.bind_blob(2, view_of(canonical));
                   });
      if (!r) return r;
    }
    // A page forgotten on one id of the class is forgotten on every id, as of the same moment.
    std::vector<history::HistoryPageId> forgotten;
    // Has to follow the alias inserts, because latest_forget_of_others finds the class through
    // them. With A forgotten at 500, C at 300 and B not at all, A already has a forget since 300
    // and is skipped, while B and C each get one at 500.
    for (const auto& id : ids) {
      auto latest = latest_forget_of_others(conn, plane, id);
      if (!latest) return std::unexpected(std::move(latest.error()));
      if (!*latest) continue;
      auto has = has_forget_since(conn, plane, id, **latest);
      if (!has) return std::unexpected(std::move(has.error()));
      if (*has) continue;
      auto drawn = history::record_history_forget(conn, context.history.random(), id, join.drawer, join.capture.actor,
                                                  plane, join.capture.shared, **latest);
      if (!drawn) return std::unexpected(std::move(drawn.error()));
      fell_back = fell_back || *drawn;
      forgotten.push_back(id);
    }
    // With a root plane, a forget numbered by the local fallback is not kept: the whole join is
    // undone, alias rows included, and the caller gets an empty optional. Without a root plane the
    // join stands.
    if (join.root_plane() && fell_back) {
      joined = std::nullopt;
      return tx->rollback();
    }
    // Thinning covers just the pages that gained a forget in this join. It runs with the pruning
    // before the commit, so the forgets and their effect on the store land together or not at all.
    if (!forgotten.empty()) {
      history::RootState root;
      root.kind = join.root_plane() ? history::RootState::Kind::Known : history::RootState::Kind::NoRoot;
      root.root = plane;
      if (auto r = history::thin_history_page_set(conn, forgotten, root); !r) return std::unexpected(std::move(r.error()));
      if (auto r = history::prune_history_store(conn, root); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return r;
    if (!forgotten.empty()) reclaim_history_free_pages(conn);
    joined = HistoryPageIds(ids.begin(), ids.end());
    return {};
  }, true);
  if (!written) return std::unexpected(std::move(written.error()));
  // Both hold only for a join without a root plane, since the other kind cleared `joined` when it
  // fell back.
  if (joined && fell_back) context.history.set_health_cause_active(context.local_id, true);
  return joined;
}

Result<void> join_history_keys(HistoryLaneContext& context, const PageId& page_id) {
  auto joined = alias_history_pages(context, context.vault, page_id);
  if (!joined) return std::unexpected(std::move(joined.error()));
  // Tests for the missing optional, not for an empty list: a page with nothing bound passes
  // silently. A join that could not be made is logged and still counts as success, so it does not
  // fail the caller.
  if (!*joined) {
    log::warn(kTarget, "a note's history keys could not be joined this round; the next round retries",
              {{"local_id", context.local_id}});
  }
  return {};
}

}  // namespace tovel::sync::history_lane
