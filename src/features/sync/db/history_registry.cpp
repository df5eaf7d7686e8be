/*
 * Looks up the page id registered for a path with a read that leaves a vault without a sync store
 * as it is, and retries around a folder move through read_past_hold.
 */
#include "features/sync/db/history_registry.hpp"

#include "features/sync/db/statements.hpp"

namespace tovel::sync {

Result<std::optional<std::string>> SyncDbPageRegistry::page_id_at(std::string_view vault_id,
                                                                   std::string_view rel_path) {
  using Answer = std::optional<std::string>;
  const auto read = [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = detail::bound(conn, "SELECT page_id FROM page_registry WHERE path = ?1", {rel_path});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return Answer();
    auto bytes = stmt->column_blob_strict(0);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Answer(std::string(bytes->begin(), bytes->end()));
  };
  // A capture made while the store's folder moves waits for the move instead of minting a page.
  auto found = read_past_hold(*db_, vault_id, [&] { return db_->read_if_present(vault_id, read); });
  if (!found) return std::unexpected(std::move(found.error()));
  // Two optionals are nested here: the outer one is empty when there is no store, the inner one
  // when the path has no row. Both reach the caller as the same empty answer.
  if (!*found) return Answer();
  return std::move(**found);
}

}  // namespace tovel::sync
