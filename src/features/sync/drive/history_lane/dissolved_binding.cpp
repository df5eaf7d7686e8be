/*
 * Binds one history page to one synced page in a single writer transaction, with the plane and the
 * coordinates that the device's account gives for the vault.
 */
#include "features/sync/drive/history_lane/dissolved_binding.hpp"

#include "features/history/capture.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/drive/history_lane/bind.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

Result<void> bind_page_history(history::HistoryDb& history, history::AccountCoordinates* account,
                               std::string_view vault, const std::array<std::uint8_t, 16>& history_page,
                               const VaultId& vault_id, const PageId& synced_page) {
  if (account == nullptr) {
    return std::unexpected(AppError::sync("binding a note's history needs this device's account coordinates"));
  }
  // The plane is resolved before the writer is taken, so a vault without one opens no write
  // transaction.
  const history_lane::HistoryCaptureContext capture{history::resolve_history_plane(history, account, vault, false),
                                                    account};
  if (!capture.root_plane()) return {};
  const auto now_ms = static_cast<std::int64_t>(unix_ms_of(history.clock().now()));
  return history_lane::with_writer(history, vault, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto bound = history_lane::bind_history_page(conn, history.random(), vault_id, synced_page, history_page, capture,
                                                 now_ms);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // False covers an existing triple and a bind record that could only get a local coordinate. In
    // the second case a commit would keep what was written with that local coordinate, so both
    // cases roll back and still report success.
    return *bound ? tx->commit() : tx->rollback();
  });
}

}  // namespace tovel::sync
