/*
 * Lists registry rows whose path matches the conflict pattern, building each RegistryRow from
 * strictly read columns. The first unreadable row ends the call with its error, and the rows
 * gathered so far are dropped.
 */
#include "features/sync/db/conflict_rows.hpp"

#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {

Result<std::vector<RegistryRow>> conflict_copy_rows(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<RegistryRow>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    // SQLite's LIKE ignores ASCII case by default, so "a.Conflict-1.md" matches too, as does a
    // match in a folder name.
    auto stmt = detail::bound(
        conn, "SELECT path, page_id FROM page_registry WHERE path LIKE '%.conflict-%' ORDER BY path", {});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Answer rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return rows;
      auto path = stmt->column_text_strict(0);
      if (!path) return std::unexpected(std::move(path.error()));
      auto page = page_id_column(*stmt, 1);
      if (!page) return std::unexpected(std::move(page.error()));
      rows.push_back(RegistryRow{std::move(*path), *page});
    }
  });
}

}  // namespace tovel::sync
