/*
 * Thins the history store and cleans up what the removed records leave behind. Rows are loaded
 * into memory, the shared thinning rule picks coordinates from them, and delete_history_records
 * carries out the resulting plan, queueing relay deletes and sweeping unreferenced content and
 * pages. The retention pass does this for a whole store inside one transaction, then repairs or
 * clears the metadata of forgotten pages and vacuums. thin_history_page_set does it for chosen
 * pages, limited to what a forget record covers. Apart from run_history_retention, the functions
 * that write open no transaction and leave that to their caller.
 */
#include "features/history/db/prune.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "components/sync_protocol/thin.hpp"
#include "features/history/db/pages.hpp"
#include "kernel/log/log.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kPruneTarget = "tovel::features::history::db::prune";
constexpr std::string_view kCaptureTarget = "tovel::features::history::capture";

// An unknown kind gives no value, and the loader then skips the row, so records of a kind not
// listed here are not picked for thinning.
std::optional<ThinningKind> thinning_kind(std::string_view kind) {
  if (kind == "revision") return ThinningKind::Revision;
  if (kind == "bind") return ThinningKind::Bind;
  if (kind == "checkpoint") return ThinningKind::Checkpoint;
  if (kind == "forget") return ThinningKind::Forget;
  return std::nullopt;
}

// The coordinates the shared rule removes from `rows`.
std::vector<sync_protocol::HistoryCoordinate> thinned(const std::vector<const ThinningRow*>& rows) {
  std::vector<sync_protocol::ThinEntry> entries;
  entries.reserve(rows.size());
  for (const ThinningRow* r : rows) {
    sync_protocol::ThinEntry e;
    // The unsigned casts here and below rely on the loader having dropped negative values; a seq
    // of -1 would otherwise turn into the largest 64-bit number.
    e.coordinate = {r->actor, static_cast<std::uint64_t>(r->seq)};
    e.page = r->page;
    e.minted_at_ms = static_cast<std::uint64_t>(r->minted_at_ms);
    // Converted by number, so both enums must give the same kind the same value.
    e.kind = static_cast<sync_protocol::ThinKind>(r->kind);
    e.checkpoint = r->checkpoint_id;
    entries.push_back(e);
  }
  return sync_protocol::thin_history(entries);
}

void add_all(DeletePlan& plan, const HistoryPlane& plane, const std::vector<sync_protocol::HistoryCoordinate>& coords) {
  for (const auto& c : coords) plan.insert(PlannedDelete{plane, c.actor, static_cast<std::int64_t>(c.seq)});
}

// Adds the coordinates of `removed` that belong to rows of `keep_shared`.
void add_with_shared(DeletePlan& plan, const HistoryPlane& plane, const std::vector<const ThinningRow*>& rows,
                     const std::vector<sync_protocol::HistoryCoordinate>& removed, int keep_shared) {
  // The rule may have removed rows of several shared states, but just those with keep_shared may
  // enter the plan from this run. The others served as context and are decided by a run of their
  // own.
  std::set<std::pair<std::uint64_t, std::int64_t>> wanted;
  for (const ThinningRow* r : rows) {
    if (r->shared == keep_shared) wanted.emplace(r->actor, r->seq);
  }
  for (const auto& c : removed) {
    if (wanted.contains({c.actor, static_cast<std::int64_t>(c.seq)})) {
      plan.insert(PlannedDelete{plane, c.actor, static_cast<std::int64_t>(c.seq)});
    }
  }
}

template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// Applies to an unbound page with a forget record whose display path no longer matches any
// surviving revision. It then takes the path of the oldest survivor: if the display path is
// "old.md" and the remaining revisions have "b.md" at 200 and "c.md" at 300, it becomes "b.md".
// With no revision left the row is not touched here.
Result<void> repair_display_paths(sqlite::Connection& conn) {
  return conn.exec(
      "UPDATE history_pages SET display_path = ("
      "  SELECT r.path FROM history_records r WHERE r.page = history_pages.id AND r.kind = 'revision'"
      "  ORDER BY r.minted_at_ms, r.actor, r.seq LIMIT 1) "
      "WHERE path IS NULL AND display_path IS NOT NULL"
      " AND EXISTS (SELECT 1 FROM history_records f WHERE f.page = history_pages.id AND f.kind = 'forget')"
      " AND EXISTS (SELECT 1 FROM history_records r WHERE r.page = history_pages.id AND r.kind = 'revision')"
      " AND NOT EXISTS (SELECT 1 FROM history_records r WHERE r.page = history_pages.id AND r.kind = 'revision'"
      "  AND r.path = history_pages.display_path)");
}

// Blanks the paths and the mark of an unbound, forgotten page once no revision or checkpoint is
// left under it or any id of its alias class. If B is an alias of A and A still has a revision, B
// keeps its metadata.
Result<void> clear_forgotten_pages(sqlite::Connection& conn) {
  // Gathered in full first, so the SELECT is finished before the updates change the columns it
  // filters on.
  std::vector<std::string> candidates;
  {
    auto stmt = conn.prepare(
        "SELECT id FROM history_pages WHERE path IS NULL"
        " AND (retired_path IS NOT NULL OR display_path IS NOT NULL OR mark_content IS NOT NULL)"
        " AND EXISTS (SELECT 1 FROM history_records f WHERE f.page = history_pages.id AND f.kind = 'forget')");
    if (!stmt) return fail<void>(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<void>(std::move(row.error()));
      if (!*row) break;
      candidates.push_back(stmt->column_blob(0));
    }
  }
  // Each page is one UPDATE that checks both facts again.
  auto update = conn.prepare(
      "WITH class(id) AS ("
      " SELECT COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1)"
      " UNION SELECT alias FROM history_aliases"
      "  WHERE canonical = COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1)) "
      "UPDATE history_pages SET retired_path = NULL, retired_at_ms = NULL, display_path = NULL, mark_content = NULL,"
      " mark_provenance = NULL, mark_source_page = NULL, mark_source_actor = NULL, mark_source_seq = NULL "
      "WHERE id = ?1 AND path IS NULL"
      " AND EXISTS (SELECT 1 FROM history_records WHERE page = ?1 AND kind = 'forget')"
      " AND NOT EXISTS (SELECT 1 FROM history_records WHERE page IN (SELECT id FROM class)"
      "  AND kind IN ('revision', 'checkpoint'))");
  if (!update) return fail<void>(std::move(update.error()));
  for (const std::string& id : candidates) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    if (auto r = update->reset(); !r) return r;
    if (auto r = update->bind_blob(1, id); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return {};
}

// The defaulted comparison follows the order of the members, so they must not be rearranged. Time
// decides first, then actor, then seq: (100, 2, 5) comes before (100, 3, 1).
struct ForgetKey {
  std::int64_t minted_at_ms;
  std::uint64_t actor;
  std::int64_t seq;
  friend auto operator<=>(const ForgetKey&, const ForgetKey&) = default;
};
ForgetKey key_of(const ThinningRow& r) { return {r.minted_at_ms, r.actor, r.seq}; }

}  // namespace

Result<std::vector<ThinningRow>> load_history_thinning_rows(sqlite::Connection& conn) {
  using Out = std::vector<ThinningRow>;
  auto stmt = conn.prepare(
      "SELECT plane, actor, seq, kind, page, minted_at_ms, shared, own, checkpoint_id FROM history_records");
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  Out rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail<Out>(std::move(step.error()));
    if (!*step) return rows;
    auto kind = thinning_kind(stmt->column_text(3));
    auto plane = array_of<16>(stmt->column_blob(0));
    auto actor = actor_of_blob(stmt->column_blob(1));
    auto page = array_of<16>(stmt->column_blob(4));
    const std::int64_t seq = stmt->column_int(2), minted = stmt->column_int(5), shared = stmt->column_int(6);
    // A malformed row is skipped, not reported, so it cannot enter a plan and one bad record does
    // not stop the pass. The range checks also protect the unsigned casts in thinned. Shared is 0
    // for pending, 1 for held by peers and 2 for local only.
    if (!kind || !plane || !actor || !page || seq < 0 || minted < 0 || shared < 0 || shared > 2) continue;
    ThinningRow row;
    if (*kind == ThinningKind::Checkpoint) {
      auto id = array_of<16>(stmt->column_blob(8));
      if (!id) continue;
      row.checkpoint_id = *id;
    }
    row.plane = *plane;
    row.actor = *actor;
    row.seq = seq;
    row.kind = *kind;
    row.page = *page;
    row.minted_at_ms = minted;
    row.shared = static_cast<int>(shared);
    row.own = stmt->column_int(7) != 0;
    rows.push_back(row);
  }
}

DeletePlan plan_store_deletes(std::span<const ThinningRow> rows, const RootState& root) {
  std::map<HistoryPlane, std::vector<const ThinningRow*>> by_plane;
  for (const ThinningRow& r : rows) by_plane[r.plane].push_back(&r);
  DeletePlan plan;
  for (const auto& [plane, group] : by_plane) {
    // Outside the root plane the shared state plays no part, and the plane is thinned as one set.
    if (!root.is_root_plane(plane)) {
      add_all(plan, plane, thinned(group));
      continue;
    }
    // What peers hold is thinned among itself; pending rows alongside it; local rows with everything.
    std::vector<const ThinningRow*> relayed, published;
    for (const ThinningRow* r : group) {
      if (r->shared == 1) relayed.push_back(r);
      if (r->shared == 0 || r->shared == 1) published.push_back(r);
    }
    // Three runs over growing sets, each deciding one shared state. With R held by peers, P
    // pending and L local, the rule sees {R}, then {R, P}, then {R, P, L}, and may remove R, P and
    // L respectively. So a pending or local row cannot cause the removal of a record that peers
    // hold.
    add_all(plan, plane, thinned(relayed));
    add_with_shared(plan, plane, published, thinned(published), 0);
    add_with_shared(plan, plane, group, thinned(group), 2);
  }
  return plan;
}

Result<void> insert_history_relay_delete(sqlite::Connection& conn, const HistoryPlane& plane, std::uint64_t actor,
                                         std::int64_t seq, const std::optional<GateCoordinate>& gate) {
  // Queueing the same coordinate again merges the gates. If either is NULL, the result has no
  // gate. Otherwise the stored gate stays while its forget record still exists with shared 0 or 1,
  // and is replaced by the new one when it does not. With (7, 12) stored and (9, 3) arriving, the
  // outcome hangs on whether forget 7/12 is there. Both CASE expressions must test the same
  // conditions, or the actor of one gate would be paired with the seq of the other.
  auto stmt = conn.prepare(
      "INSERT INTO history_relay_deletes (plane, actor, seq, gate_actor, gate_seq) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT (plane, actor, seq) DO UPDATE SET "
      " gate_actor = CASE WHEN history_relay_deletes.gate_actor IS NULL OR excluded.gate_actor IS NULL THEN NULL"
      "  WHEN EXISTS (SELECT 1 FROM history_records f WHERE f.plane = history_relay_deletes.plane"
      "   AND f.actor = history_relay_deletes.gate_actor AND f.seq = history_relay_deletes.gate_seq"
      "   AND f.kind = 'forget' AND f.shared IN (0, 1)) THEN history_relay_deletes.gate_actor"
      "  ELSE excluded.gate_actor END,"
      " gate_seq = CASE WHEN history_relay_deletes.gate_actor IS NULL OR excluded.gate_actor IS NULL THEN NULL"
      "  WHEN EXISTS (SELECT 1 FROM history_records f WHERE f.plane = history_relay_deletes.plane"
      "   AND f.actor = history_relay_deletes.gate_actor AND f.seq = history_relay_deletes.gate_seq"
      "   AND f.kind = 'forget' AND f.shared IN (0, 1)) THEN history_relay_deletes.gate_seq"
      "  ELSE excluded.gate_seq END");
  if (!stmt) return fail<void>(std::move(stmt.error()));
  Result<void> r = stmt->bind_blob(1, bytes_of(plane));
  if (r) r = stmt->bind_blob(2, actor_blob(actor));
  if (r) r = stmt->bind(3, seq);
  if (r) r = gate ? stmt->bind_blob(4, actor_blob(gate->actor)) : stmt->bind_null(4);
  if (r) r = gate ? stmt->bind(5, gate->seq) : stmt->bind_null(5);
  if (r) r = stmt->run();
  return r;
}

Result<PassStatistics> delete_history_records(sqlite::Connection& conn, const DeletePlan& plan, const RootState& root,
                                              const std::optional<GateCoordinate>& gate) {
  PassStatistics stats;
  // The sweeps further down are skipped as well when nothing is planned.
  if (plan.empty()) return stats;
  // RETURNING gives the shared state of the row as it is deleted, so the relay decision rests on
  // the store and not on the loaded copy. A coordinate that is already gone returns no row and
  // queues nothing.
  auto del = conn.prepare("DELETE FROM history_records WHERE plane = ?1 AND actor = ?2 AND seq = ?3 RETURNING shared");
  if (!del) return fail<PassStatistics>(std::move(del.error()));
  for (const PlannedDelete& d : plan) {
    Result<void> r = del->reset();
    if (r) r = del->bind_blob(1, bytes_of(d.plane));
    if (r) r = del->bind_blob(2, actor_blob(d.actor));
    if (r) r = del->bind(3, d.seq);
    if (!r) return fail<PassStatistics>(std::move(r.error()));
    auto row = del->step();
    if (!row) return fail<PassStatistics>(std::move(row.error()));
    const bool on_relay = *row && del->column_int(0) == 1;
    if (*row) {
      if (auto done = del->run(); !done) return fail<PassStatistics>(std::move(done.error()));
    }
    // Peers hold this record: the relay must be told to drop it too.
    if (on_relay && root.is_root_plane(d.plane)) {
      if (auto q = insert_history_relay_delete(conn, d.plane, d.actor, d.seq, gate); !q) {
        return fail<PassStatistics>(std::move(q.error()));
      }
      ++stats.relay_deletes_queued;
    }
  }
  del = sqlite::Statement();
  stats.records_dropped = plan.size();
  // Measured before the DELETE, while the content can still be summed. The IS NOT NULL filter is
  // essential in both statements: a single NULL in the list would keep NOT IN from ever being
  // true, and no content would be reclaimed. Content stays as long as one record refers to its
  // hash.
  auto bytes = sqlite::query_single_int(conn,
                          "SELECT COALESCE(SUM(length(bytes)), 0) FROM history_content WHERE hash NOT IN "
                          "(SELECT content FROM history_records WHERE content IS NOT NULL)");
  if (!bytes) return fail<PassStatistics>(std::move(bytes.error()));
  stats.bytes_reclaimed = static_cast<std::uint64_t>(*bytes);
  if (auto r = conn.exec("DELETE FROM history_content WHERE hash NOT IN "
                         "(SELECT content FROM history_records WHERE content IS NOT NULL)");
      !r) {
    return fail<PassStatistics>(std::move(r.error()));
  }
  // A live page is kept even without records, since its path binding still gives the note its
  // identity.
  if (auto r = conn.exec("DELETE FROM history_pages WHERE path IS NULL AND id NOT IN (SELECT page FROM history_records)");
      !r) {
    return fail<PassStatistics>(std::move(r.error()));
  }
  return stats;
}

Result<PassStatistics> prune_history_store(sqlite::Connection& conn, const RootState& root) {
  auto rows = load_history_thinning_rows(conn);
  if (!rows) return fail<PassStatistics>(std::move(rows.error()));
  // The deletes must come first, because the two metadata steps below look at which records
  // survived. No gate is given, so relay deletes queued here are unconditional.
  auto stats = delete_history_records(conn, plan_store_deletes(*rows, root), root, std::nullopt);
  if (!stats) return stats;
  if (auto r = repair_display_paths(conn); !r) return fail<PassStatistics>(std::move(r.error()));
  if (auto r = clear_forgotten_pages(conn); !r) return fail<PassStatistics>(std::move(r.error()));
  return stats;
}

Result<PassStatistics> thin_history_page_set(sqlite::Connection& conn, std::span<const HistoryPageId> pages,
                                             const RootState& root) {
  auto rows = load_history_thinning_rows(conn);
  if (!rows) return fail<PassStatistics>(std::move(rows.error()));
  PassStatistics total;
  // The pages are handled one by one because each may have its own gate. An error returns at once,
  // and the deletes already made for earlier pages are left to the caller's transaction.
  for (const HistoryPageId& page : pages) {
    std::map<HistoryPlane, std::vector<const ThinningRow*>> by_plane;
    for (const ThinningRow& r : *rows) {
      if (r.page == page) by_plane[r.plane].push_back(&r);
    }
    DeletePlan plan;
    std::optional<GateCoordinate> gate;
    for (const auto& [plane, group] : by_plane) {
      const ThinningRow* newest_forget = nullptr;
      for (const ThinningRow* r : group) {
        if (r->kind == ThinningKind::Forget && (!newest_forget || key_of(*r) > key_of(*newest_forget))) newest_forget = r;
      }
      // Without a forget record in a plane, nothing of this page is removed there.
      if (!newest_forget) continue;
      std::map<std::pair<std::uint64_t, std::int64_t>, const ThinningRow*> by_coordinate;
      for (const ThinningRow* r : group) by_coordinate[{r->actor, r->seq}] = r;
      for (const auto& c : thinned(group)) {
        const ThinningRow* r = by_coordinate.at({c.actor, static_cast<std::int64_t>(c.seq)});
        // What the rule removes goes only if it is older than the newest forget. With that forget
        // at 500, a thinned revision from 400 is deleted and one from 600 stays. The comparison is
        // strict, so the newest forget itself is kept.
        if (key_of(*r) < key_of(*newest_forget)) plan.insert(PlannedDelete{plane, r->actor, r->seq});
      }
      if (root.is_root_plane(plane)) gate = GateCoordinate{newest_forget->actor, newest_forget->seq};
    }
    auto stats = delete_history_records(conn, plan, root, gate);
    if (!stats) return stats;
    total.records_dropped += stats->records_dropped;
    total.bytes_reclaimed += stats->bytes_reclaimed;
    total.relay_deletes_queued += stats->relay_deletes_queued;
  }
  return total;
}

Result<std::optional<PassStatistics>> run_history_retention(HistoryDb& db, std::string_view vault_id,
                                                            const RootState& root) {
  using Out = std::optional<PassStatistics>;
  auto slot = db.vault_slot(vault_id);
  if (!slot) return fail<Out>(std::move(slot.error()));
  bool changed = false;
  Result<Out> outcome = [&]() -> Result<Out> {
    auto guard = db.lock_connection(**slot, ConnectionRole::Writer);
    if (!guard->has_value()) {
      auto opened = db.connection_for_vault(**slot);
      if (!opened) return fail<Out>(std::move(opened.error()));
      // An empty result means that there is no store, unlike zeroed statistics, which mean that
      // the pass ran and dropped nothing.
      if (!opened->has_value()) return Out();
      *guard = std::move(*opened);
    }
    sqlite::Connection& conn = **guard;
    const auto before = conn.total_changes();
    PassStatistics stats;
    {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return fail<Out>(std::move(tx.error()));
      // Without the root, which records peers hold cannot be told apart: nothing is thinned.
      if (root.kind != RootState::Kind::Unreadable) {
        auto pruned = prune_history_store(conn, root);
        if (!pruned) return fail<Out>(std::move(pruned.error()));
        stats = *pruned;
      }
      if (auto r = tx->commit(); !r) return fail<Out>(std::move(r.error()));
    }
    auto vacuum = conn.prepare("PRAGMA incremental_vacuum");
    Result<bool> step = vacuum ? vacuum->step() : Result<bool>(std::unexpected(vacuum.error()));
    while (step && *step) step = vacuum->step();
    if (!step) log::debug(kPruneTarget, "history store did not reclaim free pages", {{"error", step.error().message()}});
    changed = conn.total_changes() != before;
    return Out(stats);
  }();
  if (!outcome || changed) db.exhaustion().note_data_root_result(outcome);
  return outcome;
}

void history_retention_pass(HistoryDb& db, AccountCoordinates* account, std::string_view vault_id) {
  if (!db.take_retention_turn(vault_id)) return;
  // Keeps its default when there is no account or the read fails. NoRoot is set just when the read
  // succeeds and finds none, so a failed read is not mistaken for a vault without a root.
  RootState root;
  if (account != nullptr) {
    auto read = account->vault_root(vault_id);
    if (!read) {
      log::warn(kCaptureTarget, "the history pass could not read the vault's root",
                {{"vault_id", vault_id}, {"error", read.error().message()}});
    } else if (*read) {
      root = RootState{RootState::Kind::Known, **read};
    } else {
      root = RootState{RootState::Kind::NoRoot, {}};
    }
  }
  auto pass = run_history_retention(db, vault_id, root);
  if (!pass) {
    log::warn(kCaptureTarget, "history retention pass failed", {{"vault_id", vault_id}, {"error", pass.error().message()}});
  } else if (*pass && (*pass)->records_dropped > 0) {
    log::debug(kCaptureTarget, "history retention pass",
               {{"vault_id", vault_id},
                {"records_dropped", (*pass)->records_dropped},
                {"bytes_reclaimed", (*pass)->bytes_reclaimed}});
  }
}

}  // namespace tovel::history
