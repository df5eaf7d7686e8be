/*
 * Puts a retired history page back on its path, working only in a history store that already
 * exists, and reports whether the database changed. The writer slot stays locked from the search
 * for a live page to the revival.
 */
#include "features/sync/drive/run/prep/identity_mark.hpp"

#include <functional>

#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/pages.hpp"

namespace tovel::sync {
namespace {

using history::HistoryPageId;

// Runs `work` on the vault's existing store through the role's connection; false when the vault
// has no store (none is created).
Result<bool> with_existing_store(history::HistoryDb& db, std::string_view vault_id, history::ConnectionRole role,
                                 const std::function<Result<void>(sqlite::Connection&)>& work) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto guard = db.lock_connection(**slot, role);
  // The slot may hold no connection yet; one opened here is stored in it under the lock.
  if (!guard->has_value()) {
    auto opened = db.connection_for_vault(**slot);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!opened->has_value()) return false;
    *guard = std::move(*opened);
  }
  if (auto r = work(**guard); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace

Result<bool> rebind_history_for_ruling(history::HistoryDb& db, std::string_view vault_id, std::string_view path) {
  bool changed = false;
  auto done = with_existing_store(db, vault_id, history::ConnectionRole::Writer,
                                  [&](sqlite::Connection& conn) -> Result<void> {
    // This counter runs over the connection's whole life, so only a difference means a write: 12
    // before and 12 after gives false.
    const auto before = conn.total_changes();
    auto live = history::live_page_at(conn, path);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) {
      auto retired = history_lane::query_retired_page_with_mark(conn, path);
      if (!retired) return std::unexpected(std::move(retired.error()));
      if (*retired) {
        if (auto r = history::revive_history_page(conn, **retired, path); !r) return r;
      }
    }
    changed = conn.total_changes() != before;
    return {};
  });
  // Failures are reported, and so are successes that wrote; a success without a write says nothing
  // about whether the disk can take one.
  if (!done || changed) db.exhaustion().note_data_root_result(done);
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

}  // namespace tovel::sync
