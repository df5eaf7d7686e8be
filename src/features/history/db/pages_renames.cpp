// Keeping a page's path binding in step with its note's file: moves and deletions.
#include <utility>

#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel::features::history::capture";

// The vault's writer connection, opening only a store that exists; false when there is none.
Result<bool> writer_of_existing_store(HistoryDb& db, HistoryVaultSlot& slot, HistoryDb::Guard& guard) {
  // The guard gives access to the slot's connection, which stays there once opened, so later calls
  // under the lock return here.
  if (guard->has_value()) return true;
  auto opened = db.connection_for_vault(slot);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // No error and no connection means that the vault has no store; callers treat this as nothing to
  // do.
  if (!opened->has_value()) return false;
  *guard = std::move(*opened);
  return true;
}

// Moves the live page of `from` to `to` when `to` is free; otherwise retires it.
Result<HistoryRenameOutcome> rename_in_transaction(sqlite::Connection& conn, std::string_view from,
                                                   std::string_view to, std::int64_t now_ms) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The test for a free destination and the move are one statement. If from equalled to, the page
  // itself would count as the occupant, no row would change and the fallback below would retire
  // it, so the caller must sort out equal paths first.
  auto stmt = conn.prepare(
      "UPDATE history_pages SET path = ?2 WHERE path = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM history_pages WHERE path = ?2)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind(1, from);
  if (r) r = stmt->bind(2, to);
  const auto before = conn.total_changes();
  if (r) r = stmt->run();
  if (!r) return std::unexpected(std::move(r.error()));
  stmt = sqlite::Statement();
  HistoryRenameOutcome outcome = HistoryRenameOutcome::Moved;
  // No change has two possible causes, and the retirement tells them apart. If "a.md" is live but
  // "b.md" is taken, retiring "a.md" changes a row and the answer is DestinationOccupied; if
  // nothing is live at "a.md", it changes none and the answer is NoSource.
  if (conn.total_changes() == before) {
    auto retired = retire_history_page_path(conn, from, now_ms);
    if (!retired) return std::unexpected(std::move(retired.error()));
    outcome = *retired ? HistoryRenameOutcome::DestinationOccupied : HistoryRenameOutcome::NoSource;
  }
  // Each earlier return leaves the transaction uncommitted, so a failed retirement leaves no
  // partial rename behind.
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  return outcome;
}

}  // namespace

std::string_view history_rename_outcome_label(HistoryRenameOutcome outcome) {
  switch (outcome) {
    case HistoryRenameOutcome::Moved:
      return "Moved";
    case HistoryRenameOutcome::NoSource:
      return "NoSource";
    case HistoryRenameOutcome::DestinationOccupied:
      return "DestinationOccupied";
  }
  // Reached for a value outside the enumerators, which a cast could produce.
  return "NoSource";
}

// The path serves both as the filter and as the value kept in retired_path. A path with no live
// page matches no row and gives false, not an error.
Result<bool> retire_history_page_path(sqlite::Connection& conn, std::string_view rel_path, std::int64_t now_ms) {
  auto stmt =
      conn.prepare("UPDATE history_pages SET path = NULL, retired_path = ?1, retired_at_ms = ?2 WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind(1, rel_path);
  if (r) r = stmt->bind(2, now_ms);
  // total_changes is a running count for the connection, so it is the difference across the update
  // that matters, not its value.
  const auto before = conn.total_changes();
  if (r) r = stmt->run();
  if (!r) return std::unexpected(std::move(r.error()));
  return conn.total_changes() != before;
}

HistoryRenameOutcome rename_history_after_move(HistoryDb& db, std::string_view vault_id, std::string_view from,
                                               std::string_view to) {
  // A note that did not move keeps its page: retiring it would cut the note off its history.
  if (from == to) return HistoryRenameOutcome::Moved;
  const auto now_ms = static_cast<std::int64_t>(unix_now_ms(db.clock()));
  // Stands as the answer when the vault has no store, since the lambda then returns success
  // without setting it.
  HistoryRenameOutcome outcome = HistoryRenameOutcome::NoSource;
  bool changed = false;
  // The guard lives inside the lambda, so the connection is released before the result is reported
  // and logged.
  Result<void> done = [&]() -> Result<void> {
    auto slot = db.vault_slot(vault_id);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto guard = db.lock_connection(**slot, ConnectionRole::Writer);
    auto present = writer_of_existing_store(db, **slot, guard);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return {};
    sqlite::Connection& conn = **guard;
    const auto before = conn.total_changes();
    auto renamed = rename_in_transaction(conn, from, to, now_ms);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    outcome = *renamed;
    changed = conn.total_changes() != before;
    return {};
  }();
  if (!done) {
    db.exhaustion().note_data_root_result(done);
    log::warn(kTarget, "history rename after a file move failed",
              {{"vault_id", vault_id}, {"error", done.error().message()}});
    return HistoryRenameOutcome::NoSource;
  }
  // A success is reported when rows were really written; a run that found no store or no matching
  // page reports nothing.
  if (changed) db.exhaustion().note_data_root_result(done);
  if (outcome != HistoryRenameOutcome::Moved) {
    log::debug(kTarget, "history rename followed nothing: no timeline at the source, or the destination already has one",
               {{"vault_id", vault_id}, {"from", from}, {"to", to}, {"outcome", history_rename_outcome_label(outcome)}});
  }
  return outcome;
}

void retire_history_page_after_delete(HistoryDb& db, std::string_view vault_id, std::string_view rel_path) {
  // Taken before waiting for the connection, so a long wait does not shift the recorded time of
  // the deletion.
  const auto now_ms = static_cast<std::int64_t>(unix_now_ms(db.clock()));
  bool retired = false;
  bool ran = false;
  Result<void> done = [&]() -> Result<void> {
    auto slot = db.vault_slot(vault_id);
    if (!slot) return std::unexpected(std::move(slot.error()));
    auto guard = db.lock_connection(**slot, ConnectionRole::Writer);
    auto present = writer_of_existing_store(db, **slot, guard);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return {};
    ran = true;
    // A single UPDATE is atomic in SQLite by itself, so no explicit transaction is opened here,
    // unlike in the rename.
    auto r = retire_history_page_path(**guard, rel_path, now_ms);
    if (!r) return std::unexpected(std::move(r.error()));
    retired = *r;
    return {};
  }();
  if (!done || retired) db.exhaustion().note_data_root_result(done);
  if (!done) {
    log::warn(kTarget, "history retirement after a delete failed",
              {{"vault_id", vault_id}, {"error", done.error().message()}});
    return;
  }
  if (ran && retired) {
    log::debug(kTarget, "history binding retired; the rows survive and the path is free to mint a fresh page",
               {{"vault_id", vault_id}, {"path", rel_path}});
  }
}

}  // namespace tovel::history
