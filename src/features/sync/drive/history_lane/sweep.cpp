/*
 * Settles one plane's local records against the set of keys the relay holds. Inside a single
 * writer transaction it first sets the poll cursor, then puts shared records the relay lacks back
 * to pending, then confirms or moves rows left under this device's older actors. The cursor step
 * comes first because an unknown relay key also switches off the re-sending of missing shared
 * records. Only after the commit is another round requested, and the report counts what changed.
 */
#include "features/sync/drive/history_lane/sweep.hpp"

#include <optional>
#include <vector>

#include "features/history/db/prune.hpp"
#include "features/sync/drive/history_lane/statements.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync::history_lane {
namespace {

constexpr std::string_view kTarget = "tovel::sync::history_lane";

// The coordinates of the plane's records that the shared thinning rule keeps.
Result<CoordinateSet> thinning_survivors(sqlite::Connection& conn, const history::HistoryPlane& plane) {
  // The rows are loaded and planned for the whole store, and the plane filter comes only when
  // survivors are collected.
  auto rows = history::load_history_thinning_rows(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  history::RootState root;
  root.kind = history::RootState::Kind::Known;
  root.root = plane;
  const history::DeletePlan removed = history::plan_store_deletes(*rows, root);
  CoordinateSet out;
  for (const auto& row : *rows) {
    // A negative seq would turn into a huge unsigned one in the cast below, so such rows are left
    // out.
    if (row.plane != plane || row.seq < 0) continue;
    if (removed.contains(history::PlannedDelete{row.plane, row.actor, row.seq})) continue;
    out.emplace(row.actor, static_cast<std::uint64_t>(row.seq));
  }
  return out;
}

struct OlderActorRow {
  Coordinate key;
  int shared = 0;
};

// Collects the rows into a vector before returning, so the caller can update and move rows of the
// same table without a query still walking it. Both the current actor and actor 0 are excluded.
Result<std::vector<OlderActorRow>> older_actor_rows(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                    std::uint64_t actor) {
  auto stmt = conn.prepare_cached(
      "SELECT actor, seq, shared FROM history_records WHERE plane = ?1 AND own = 1 AND shared IN (0, 1) AND actor <> "
      "?2 AND actor <> ?3 ORDER BY actor, seq");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, history::actor_blob(actor)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(3, history::actor_blob(0)); !r) return std::unexpected(std::move(r.error()));
  std::vector<OlderActorRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto old = history::actor_of_blob(stmt->column_blob(0));
    const std::int64_t seq = stmt->column_int(1);
    if (!old || seq < 0) continue;  // not a coordinate this lane ever minted or can move
    out.push_back({{*old, static_cast<std::uint64_t>(seq)}, static_cast<int>(stmt->column_int(2))});
  }
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

// The query has no table of its own and answers one row only when all three lookups miss. A key
// found just in history_skipped, or just in history_relay_deletes, therefore counts as known and
// does not cause a new poll from the start.
Result<bool> relay_history_key_unknown(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                       std::uint64_t actor, std::uint64_t seq) {
  return answers_row(
      conn,
      "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM history_records WHERE plane = ?1 AND actor = ?2 AND seq = ?3) AND NOT "
      "EXISTS (SELECT 1 FROM history_skipped WHERE plane = ?1 AND actor = ?2 AND seq = ?3) AND NOT EXISTS (SELECT 1 "
      "FROM history_relay_deletes WHERE plane = ?1 AND actor = ?2 AND seq = ?3)",
      [&](sqlite::Statement& s) { return bind_coordinate(s, plane, actor, seq); });
}

// `relay_keys` must be the complete set for the plane: a key absent from it is taken as a record
// the relay does not have, and gets sent again or moved.
Result<HistorySweepReport> sweep_shared_history(HistoryLaneContext& context, const CoordinateSet& relay_keys,
                                                std::uint64_t capture, const CoordinateSet& snapshot) {
  HistorySweepReport report;
  bool unknown_found = false;
  report.keys = relay_keys.size();
  auto swept = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    // Each error return below leaves before the commit, so cursor, resets and moves take effect
    // together or not at all.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    const auto& plane = context.plane;

    bool unknown = false;
    for (const auto& [actor, seq] : relay_keys) {
      auto u = relay_history_key_unknown(conn, plane, actor, seq);
      if (!u) return std::unexpected(std::move(u.error()));
      unknown = unknown || *u;
    }
    // Read before either write, so the report can tell a real reset from a cursor that was already
    // 0.
    auto cursor = query_history_cursor(conn, plane);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    unknown_found = unknown;
    // Three cases: with cursor 40 and an unknown key it goes to 0 and cursor_reset is true; with
    // cursor 0 and no unknown key it jumps to `capture`, since there is nothing to fetch before
    // it; with cursor 40 and no unknown key it stays.
    if (unknown) {
      if (auto r = write_history_cursor(conn, plane, 0); !r) return r;
      report.cursor_reset = *cursor > 0;
    } else if (*cursor == 0) {
      if (auto r = write_history_cursor(conn, plane, capture); !r) return r;
      report.capture_adopted = true;
    }

    // The survivors matter only for records the relay lacks, so they are planned once one is met;
    // after a reset they stay empty and nothing is reshipped.
    std::optional<CoordinateSet> survivors;
    // The plan is made once and reused. That holds while rows move, because each row is looked up
    // under its old coordinate before its own move.
    auto survives = [&](const Coordinate& key) -> Result<bool> {
      if (unknown) return false;
      if (!survivors) {
        auto planned = thinning_survivors(conn, plane);
        if (!planned) return std::unexpected(std::move(planned.error()));
        survivors = std::move(*planned);
      }
      return survivors->contains(key);
    };

    for (const auto& key : snapshot) {
      if (relay_keys.contains(key)) continue;
      auto keep = survives(key);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
      // A pending row needs a stored nonce, or select_pending_history_records passes over it.
      auto nonce = fresh_nonce(context.history.random());
      if (!nonce) return std::unexpected(std::move(nonce.error()));
      // The shared = 1 condition leaves alone a row that changed state or vanished since the
      // snapshot; it then counts as 0 in the report.
      auto changed = run_counted(
          conn, "UPDATE history_records SET shared = 0, nonce = ?4 WHERE plane = ?1 AND actor = ?2 AND seq = ?3 AND shared = 1",
          [&](sqlite::Statement& s) -> Result<void> {
            if (auto r = bind_coordinate(s, plane, key.first, key.second); !r) return r;
            return s.bind_blob(4, view_of(*nonce));
          });
      if (!changed) return std::unexpected(std::move(changed.error()));
      report.reshipped += static_cast<std::uint64_t>(*changed);
    }

    // Read after the loop above, so an older actor's record just set back to pending is seen here
    // with shared 0 and moved in the same sweep.
    auto older = older_actor_rows(conn, plane, context.actor);
    if (!older) return std::unexpected(std::move(older.error()));
    for (const auto& row : *older) {
      const bool on_relay = relay_keys.contains(row.key);
      // Pending here but present on the relay: the upload arrived without being recorded. Marking
      // it shared and clearing the nonce takes it out of the pending selection.
      if (row.shared == 0 && on_relay) {
        auto changed = run_counted(
            conn, "UPDATE history_records SET shared = 1, nonce = NULL WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
            [&](sqlite::Statement& s) { return bind_coordinate(s, plane, row.key.first, row.key.second); });
        if (!changed) return std::unexpected(std::move(changed.error()));
        report.confirmed += static_cast<std::uint64_t>(*changed);
        continue;
      }
      if (on_relay) continue;
      // A shared row missing from the relay moves only if thinning keeps it, and never after a
      // cursor reset. A pending row skips this test and moves in either case.
      if (row.shared == 1) {
        auto keep = survives(row.key);
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (!*keep) continue;  // thinning removed it
      }
      auto moved = move_history_coordinate(conn, plane, row.key.first, row.key.second, context.history.random(),
                                           own_coordinate_drawer(context));
      if (!moved) return std::unexpected(std::move(moved.error()));
      ++report.rekeyed;
    }
    return tx->commit();
  });
  if (!swept) return std::unexpected(std::move(swept.error()));
  // Another round polls the plane from its start right away, even when the cursor was already 0.
  if (unknown_found && context.state) {
    // Runs after the commit, so no round is requested for a reset that was rolled back. If it
    // fails, the sweep's changes stay although an error is returned; a repeat that still meets the
    // unknown key requests the round again.
    if (auto r = context.state->mark_history_more(context.local_id); !r) return std::unexpected(std::move(r.error()));
  }
  log::debug(kTarget, "the history sweep settled against the relay's keys",
             {{"local_id", context.local_id},
              {"keys", report.keys},
              {"cursor_reset", report.cursor_reset},
              {"capture_adopted", report.capture_adopted},
              {"reshipped", report.reshipped},
              {"confirmed", report.confirmed},
              {"rekeyed", report.rekeyed}});
  return report;
}

}  // namespace tovel::sync::history_lane
