/*
 * Lists the deleted notes of a vault and forgets them, treating pages joined by aliases as one
 * note. Both sides rest on the same test: an alias class counts as deleted when one of its pages
 * has a retired path and none holds a current path. Listing reads through a reader hold, sums
 * revisions per class and sorts by time of retirement. Forgetting first fixes the account, plane
 * and time in a context, then in one write transaction appends forget records, clears the retired
 * paths and thins the store. The commands check the vault and parse ids before they reach either
 * path.
 */
#include "features/history/commands/deleted.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "features/files/context.hpp"
#include "features/history/commands/list.hpp"
#include "features/history/commands/resolve.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/prune.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/timeline.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::history {
namespace {

// T has to be spelled out at each call, because it appears only in the return type and cannot be
// deduced from the error.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The alias class of the page id in `column`, as a sub-select.
std::string class_of(std::string_view column) {
  // Whichever member is given, the result is the same set. With B stored as an alias of A, asking
  // for B finds canonical A, then adds the aliases of A, giving {A, B}; asking for A falls through
  // COALESCE to A itself and gives {A, B} too. A page without aliases yields just itself. The
  // column text goes into the SQL unquoted, so it must be a column name or a parameter and never
  // user text.
  const std::string c(column);
  const std::string canonical = "COALESCE((SELECT canonical FROM history_aliases WHERE alias = " + c + "), " + c + ")";
  return "(SELECT " + canonical + " UNION SELECT alias FROM history_aliases WHERE canonical = " + canonical + ")";
}

// Answers whether the query returns a row. The SQL may use ?1 several times, as class_of does,
// since one bind fills each use, but it must have no other parameter.
Result<bool> exists_for_page(sqlite::Connection& conn, const std::string& sql, const HistoryPageId& page) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail<bool>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<bool>(std::move(r.error()));
  auto step = stmt->step();
  if (!step) return fail<bool>(std::move(step.error()));
  return *step;
}

// True when a page of the class still carries a retired path. Forgetting clears that column, so a
// class already forgotten answers false and is passed over the next time.
Result<bool> class_has_retired(sqlite::Connection& conn, const HistoryPageId& page) {
  static const std::string sql = "SELECT 1 FROM history_pages q WHERE q.id IN " + class_of("?1") +
                                 " AND q.retired_path IS NOT NULL LIMIT 1";
  return exists_for_page(conn, sql, page);
}

// A plane that holds records for a page, with the latest minting time found there; forgetting uses
// the time to place its record after them.
struct PlaneNewest {
  HistoryPlane plane{};
  std::int64_t newest_ms = 0;
};

// Finds the planes besides `current` on which the page has records. The rows are read to the end
// before returning, so the caller can insert into the same table without a cursor open on it.
Result<std::vector<PlaneNewest>> other_planes_of(sqlite::Connection& conn, const HistoryPageId& page,
                                                 const HistoryPlane& current) {
  using Out = std::vector<PlaneNewest>;
  auto stmt = conn.prepare(
      "SELECT plane, MAX(minted_at_ms) FROM history_records WHERE page = ?1 AND plane <> ?2 GROUP BY plane "
      "ORDER BY plane");
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, bytes_of(current)); !r) return fail<Out>(std::move(r.error()));
  Out out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail<Out>(std::move(step.error()));
    if (!*step) return out;
    auto plane = array_of<16>(stmt->column_blob(0));
    const std::int64_t newest = stmt->column_int(1);
    // A plane that is not 16 bytes or a negative time is passed over instead of failing the
    // forget.
    if (!plane || newest < 0) continue;
    out.push_back({*plane, newest});
  }
}

}  // namespace

// One member with a path makes the whole class live. Listing and forgetting both ask this, so a
// page whose note lives on under an alias is neither shown as deleted nor forgotten.
Result<bool> page_class_is_live(sqlite::Connection& conn, const HistoryPageId& page) {
  static const std::string sql = "SELECT 1 FROM history_pages WHERE path IS NOT NULL AND id IN " + class_of("?1");
  return exists_for_page(conn, sql, page);
}

// Works in three passes: count revisions per page, add the counts up per alias class, then look up
// the last retirement of each class. Classes without a countable revision never enter the first
// pass and so do not appear.
Result<std::vector<DeletedPageRow>> count_page_revisions_with_retired(HistoryDb& db, std::string_view vault_id) {
  using Out = std::vector<DeletedPageRow>;
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<Out>(std::move(hold.error()));
  if (!hold->conn()) return Out{};
  sqlite::Connection& conn = *hold->conn();
  // A revision counts unless a forget on the same page and plane sorts after it by shown time,
  // then actor, then seq. With revisions shown at 100 and 200 and a forget at 150, the first is
  // superseded and the second counts, so the page gives 1. The path test here covers just the page
  // itself; its aliases are checked below.
  static const std::string sql =
      "SELECT p.id, COUNT(*) FROM history_pages p JOIN history_records r ON r.page = p.id AND r.kind = 'revision' "
      "WHERE p.path IS NULL AND EXISTS (SELECT 1 FROM history_pages q WHERE q.retired_path IS NOT NULL AND q.id IN " +
      class_of("p.id") +
      ") AND NOT EXISTS (SELECT 1 FROM history_records f WHERE f.page = r.page AND f.plane = r.plane "
      "AND f.kind = 'forget' AND (f.shown_at_ms, f.actor, f.seq) > (r.shown_at_ms, r.actor, r.seq)) "
      "GROUP BY p.id";
  // Gathered first and used after the inner block closes, so the statement is gone before the
  // per-page queries run on the same connection.
  std::vector<std::pair<HistoryPageId, std::uint64_t>> counted;
  {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail<Out>(std::move(step.error()));
      if (!*step) break;
      auto page = array_of<16>(stmt->column_blob(0));
      if (!page) continue;
      counted.emplace_back(*page, static_cast<std::uint64_t>(stmt->column_int(1)));
    }
  }
  std::map<HistoryPageId, std::uint64_t> totals;
  for (const auto& [page, count] : counted) {
    auto live = page_class_is_live(conn, page);
    if (!live) return fail<Out>(std::move(live.error()));
    if (*live) continue;
    auto members = history_page_class(conn, page);
    if (!members) return fail<Out>(std::move(members.error()));
    // Pages of one class add up under one key. Two aliased pages with 3 and 2 revisions become a
    // single row with 5. A page with no class members found stands for itself.
    totals[members->empty() ? page : members->front()] += count;
  }
  // The id breaks ties, so two members retired in the same millisecond give the same path on each
  // call.
  static const std::string last_sql = "SELECT retired_path, retired_at_ms FROM history_pages WHERE id IN " +
                                      class_of("?1") +
                                      " AND retired_path IS NOT NULL ORDER BY retired_at_ms DESC, id DESC LIMIT 1";
  Out rows;
  for (const auto& [key, count] : totals) {
    auto stmt = conn.prepare_cached(last_sql);
    if (!stmt) return fail<Out>(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, bytes_of(key)); !r) return fail<Out>(std::move(r.error()));
    auto step = stmt->step();
    if (!step) return fail<Out>(std::move(step.error()));
    if (!*step) continue;
    rows.push_back(DeletedPageRow{key, stmt->column_text(0), stmt->column_int(1), count});
  }
  // Equal times fall back to the key, which is unique per row, so the order is fully determined.
  std::sort(rows.begin(), rows.end(), [](const DeletedPageRow& a, const DeletedPageRow& b) {
    const auto ta = sqlite::from_stored(a.retired_at_ms);
    const auto tb = sqlite::from_stored(b.retired_at_ms);
    return ta != tb ? ta > tb : a.key < b.key;
  });
  return rows;
}

void fill_deleted_notes_slot(files::NoteServices& services, std::shared_ptr<HistoryDb> db) {
  // The lambda holds its own shared_ptr, which keeps the database object alive as long as the slot
  // does.
  services.deleted_notes = [db](std::string_view vault_id) -> Result<std::vector<files::DeletedNote>> {
    auto rows = count_page_revisions_with_retired(*db, vault_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<files::DeletedNote> notes;
    for (const auto& row : *rows) notes.push_back({row.path, row.retired_at_ms, row.key, row.revisions});
    return notes;
  };
}

// The flag starts as NoCoordinate and changes only once an actor is known. An early return
// therefore yields a context that forget_history_pages answers with ForgetUnavailable before it
// takes a lock.
ForgetContext build_forget_context(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id) {
  ForgetContext ctx;
  ctx.account = account;
  ctx.now_ms = static_cast<std::int64_t>(unix_now_ms(db.clock()));
  if (account == nullptr) return ctx;
  const CapturePlane plane = resolve_history_plane(db, account, vault_id, false);
  if (!plane.actor) return ctx;  // the actor or the root could not be read
  // The nonce in the capture plane is left behind on purpose: it serves one record, while a forget
  // may write many, so record_history_forget draws a fresh one for each.
  ctx.actor = plane.actor;
  ctx.plane = plane.plane;
  ctx.shared = plane.shared;
  ctx.flag = plane.plane == kZeroPlane ? ForgetContext::Flag::ZeroPlane : ForgetContext::Flag::NonZeroPlane;
  return ctx;
}

// Must run inside the caller's transaction, because the sequence number and the record that uses
// it have to be kept or dropped together. It does not check that the page is deleted;
// forget_history_pages does that first.
Result<bool> record_history_forget(sqlite::Connection& conn, RandomSource& random, const HistoryPageId& page,
                                   AccountCoordinates* account, std::optional<std::uint64_t> actor,
                                   const HistoryPlane& plane, int shared, std::int64_t minted_at_ms) {
  std::optional<SealNonce> nonce;
  // A nonce belongs to records pending publication; a local-only record (2) goes in without one.
  if (shared == 0) {
    SealNonce fresh{};
    if (auto r = random.fill(fresh); !r) return fail<bool>(std::move(r.error()));
    nonce = fresh;
  }
  auto drawn = next_history_seq(conn, account, actor, shared, nonce);
  if (!drawn) return fail<bool>(std::move(drawn.error()));
  HistoryRecordRow row;
  row.plane = plane;
  row.actor = drawn->actor;
  row.seq = drawn->seq;
  row.kind = "forget";
  row.page = page;
  row.minted_at_ms = minted_at_ms;
  row.own = true;
  // Taken from the draw and not from the argument, since the draw may have fallen back to local
  // coordinates.
  row.shared = drawn->shared;
  row.nonce = drawn->nonce;
  if (auto r = insert_history_record(conn, row); !r) return fail<bool>(std::move(r.error()));
  return drawn->local_fallback;
}

// Forgets each listed note whose class is deleted and returns how many classes that was. Ids that
// are unknown, live or already forgotten are skipped without an error. The transaction covers the
// whole list, so an error part way leaves no note half forgotten.
Result<ForgetOutcome> forget_history_pages(HistoryDb& db, std::string_view vault_id,
                                           const std::vector<HistoryPageId>& ids, const ForgetContext& ctx) {
  if (ctx.flag == ForgetContext::Flag::NoCoordinate) return ForgetOutcome(ForgetUnavailable{});
  auto slot = db.vault_slot(vault_id);
  if (!slot) return fail<ForgetOutcome>(std::move(slot.error()));
  // Both flags are set inside the lambda and read after it, when the writer guard has been
  // released.
  bool changed = false;
  bool fell_back = false;
  Result<ForgetOutcome> outcome = [&]() -> Result<ForgetOutcome> {
    auto guard = db.lock_connection(**slot, ConnectionRole::Writer);
    if (!guard->has_value()) {
      auto opened = db.connection_for_vault(**slot);
      if (!opened) return fail<ForgetOutcome>(std::move(opened.error()));
      // An empty optional means the vault has no store, so there is nothing to forget and the
      // count is 0.
      if (!opened->has_value()) return ForgetOutcome(std::uint32_t{0});
      *guard = std::move(*opened);
    }
    sqlite::Connection& conn = **guard;
    // Taken before the transaction starts, so that the comparison at the end shows whether this
    // call changed rows.
    const auto before = conn.total_changes();
    auto tx = sqlite::Transaction::begin_immediate(conn);
    if (!tx) return fail<ForgetOutcome>(std::move(tx.error()));
    const bool zero_plane = ctx.flag == ForgetContext::Flag::ZeroPlane;
    std::set<HistoryPageId> handled;
    std::uint32_t count = 0;
    for (const auto& id : ids) {
      auto retired = class_has_retired(conn, id);
      if (!retired) return fail<ForgetOutcome>(std::move(retired.error()));
      if (!*retired) continue;
      auto live = page_class_is_live(conn, id);
      if (!live) return fail<ForgetOutcome>(std::move(live.error()));
      if (*live) continue;
      auto members = history_page_class(conn, id);
      if (!members) return fail<ForgetOutcome>(std::move(members.error()));
      for (const auto& member : *members) {
        // The set does two jobs: it stops a page from getting a second forget in this call, and it
        // becomes the list of pages to thin below.
        if (!handled.insert(member).second) continue;
        std::vector<PlaneNewest> others;
        // A forget supersedes records on its own plane alone. Without a real root the main record
        // goes on the zero plane and would leave revisions on other planes standing, so each of
        // those planes gets a record too. If a plane's newest record was minted at 5000, its
        // forget is minted at 5001.
        if (zero_plane) {
          auto found = other_planes_of(conn, member, ctx.plane);
          if (!found) return fail<ForgetOutcome>(std::move(found.error()));
          others = std::move(*found);
        }
        bool member_fell_back = false;
        auto appended = record_history_forget(conn, db.random(), member, ctx.account, ctx.actor, ctx.plane,
                                              ctx.shared, ctx.now_ms);
        if (!appended) return fail<ForgetOutcome>(std::move(appended.error()));
        member_fell_back |= *appended;
        for (const auto& other : others) {
          // Local only, just after that plane's newest record, so it supersedes all of them there.
          auto local = record_history_forget(conn, db.random(), member, ctx.account, ctx.actor, other.plane, 2,
                                             other.newest_ms + 1);
          if (!local) return fail<ForgetOutcome>(std::move(local.error()));
          member_fell_back |= *local;
        }
        // Under a real root the forget is meant to be published, which a fallback coordinate does
        // not provide. The whole batch is undone, including notes handled earlier in the loop. On
        // the zero plane the fallback is accepted and reported to the health sidecar afterwards.
        if (!zero_plane && member_fell_back) {
          if (auto r = tx->rollback(); !r) return fail<ForgetOutcome>(std::move(r.error()));
          return ForgetOutcome(ForgetUnavailable{});
        }
        fell_back |= member_fell_back;
        // Clearing the retired path takes the page off the deleted list. It also keeps the count
        // right: if the list names two members of one class, the second finds no retired path left
        // and is skipped, so the class counts once.
        auto unbind = conn.prepare_cached(
            "UPDATE history_pages SET retired_path = NULL, retired_at_ms = NULL, display_path = NULL, "
            "mark_content = NULL, mark_provenance = NULL, mark_source_page = NULL, mark_source_actor = NULL, "
            "mark_source_seq = NULL WHERE id = ?1");
        if (!unbind) return fail<ForgetOutcome>(std::move(unbind.error()));
        if (auto r = unbind->bind_blob(1, bytes_of(member)); !r) return fail<ForgetOutcome>(std::move(r.error()));
        if (auto r = unbind->run(); !r) return fail<ForgetOutcome>(std::move(r.error()));
      }
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    }
    if (count == 0) {
      if (auto r = tx->rollback(); !r) return fail<ForgetOutcome>(std::move(r.error()));
      return ForgetOutcome(std::uint32_t{0});
    }
    RootState root;
    root.kind = zero_plane ? RootState::Kind::NoRoot : RootState::Kind::Known;
    root.root = ctx.plane;
    const std::vector<HistoryPageId> pages(handled.begin(), handled.end());
    // Thinning and pruning run before the commit, so the forget records and the clean-up they
    // allow become durable together or not at all.
    if (auto r = thin_history_page_set(conn, pages, root); !r) return fail<ForgetOutcome>(std::move(r.error()));
    if (auto r = prune_history_store(conn, root); !r) return fail<ForgetOutcome>(std::move(r.error()));
    if (auto r = tx->commit(); !r) return fail<ForgetOutcome>(std::move(r.error()));
    auto vacuum = conn.prepare("PRAGMA incremental_vacuum");
    Result<bool> step = vacuum ? vacuum->step() : Result<bool>(std::unexpected(vacuum.error()));
    while (step && *step) step = vacuum->step();
    changed = conn.total_changes() != before;
    return ForgetOutcome(count);
  }();
  if (fell_back && outcome) db.set_health_cause_active(vault_id, true);
  // A success that changed nothing is not reported, because it says nothing about whether the data
  // root can be written.
  if (!outcome || changed) db.exhaustion().note_data_root_result(outcome);
  return outcome;
}

// Borrows the revision id parser by adding a zero actor and seq. The separate length test admits
// exactly 32 characters, whatever the parser itself would accept.
std::optional<HistoryPageId> parse_page_id(std::string_view text) {
  auto id = parse_revision_id(std::string(text) + ":0:0");
  if (!id || text.size() != 32) return std::nullopt;
  return id->page;
}

Result<Json> history_deleted(std::string vault_id, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto rows = count_page_revisions_with_retired(*app.states().get<HistoryDb>(), vault_id);
  if (!rows) return fail<Json>(std::move(rows.error()));
  Json out = Json::array();
  for (const auto& row : *rows) {
    Json j = Json::object();
    j["id"] = page_hex(row.key);
    j["path"] = row.path;
    j["retired_at_ms"] = row.retired_at_ms;
    j["revisions"] = row.revisions;
    out.push_back(std::move(j));
  }
  return out;
}

namespace {
// Without read services the account is null, the context stays NoCoordinate, and the outcome is
// ForgetUnavailable.
Result<ForgetOutcome> forget_ids(AppHandle& app, std::string_view vault_id, const std::vector<HistoryPageId>& ids) {
  auto db = app.states().get<HistoryDb>();
  auto services = app.states().get<HistoryReadServices>();
  AccountCoordinates* account = services ? services->account.get() : nullptr;
  const ForgetContext ctx = build_forget_context(*db, account, vault_id);
  return forget_history_pages(*db, vault_id, ids, ctx);
}
}  // namespace

Result<Json> history_forget(std::string vault_id, std::string page_id, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto id = parse_page_id(page_id);
  if (!id) return fail<Json>(no_such_revision(page_id));
  auto outcome = forget_ids(app, vault_id, {*id});
  if (!outcome) return fail<Json>(std::move(outcome.error()));
  if (std::holds_alternative<ForgetUnavailable>(*outcome)) return fail<Json>(AppError::forget_store_unavailable());
  // False means the id was well formed but named no deleted note, for instance one that is live
  // again or already forgotten.
  return Json(std::get<std::uint32_t>(*outcome) > 0);
}

Result<Json> history_forget_all(std::string vault_id, std::vector<std::string> page_ids, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  std::vector<HistoryPageId> ids;
  // Every id is parsed before the first write, so one malformed id rejects the whole request and
  // forgets nothing.
  for (const auto& text : page_ids) {
    auto id = parse_page_id(text);
    if (!id) return fail<Json>(no_such_revision(text));
    ids.push_back(*id);
  }
  auto outcome = forget_ids(app, vault_id, ids);
  if (!outcome) return fail<Json>(std::move(outcome.error()));
  if (std::holds_alternative<ForgetUnavailable>(*outcome)) return fail<Json>(AppError::forget_store_unavailable());
  return Json(std::get<std::uint32_t>(*outcome));
}

}  // namespace tovel::history
