/*
 * Keeps sync_baselines and the sync_adoptions mark in step. Both writers upsert the baseline first
 * and then set or delete the mark inside one db.write callback, while the reader compares
 * baselines with page_registry.
 */
#include "features/sync/db/baselines.hpp"

#include "features/sync/db/frames.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using sqlite::to_stored;

}  // namespace

Result<void> store_adopted_baseline(SyncDb& db, std::string_view vault, const PageId& page,
                                    std::span<const std::uint8_t> baseline, std::uint64_t adopted_hash) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    // A failed upsert leaves the callback here, so the mark is not touched unless its baseline was
    // written.
    if (auto r = upsert_baseline_row(conn, page, baseline); !r) return r;
    // A page has one mark at most: adopting it again overwrites the earlier hash.
    return execute(conn,
                   "INSERT INTO sync_adoptions (page, adopted_hash) VALUES (?1, ?2) "
                   "ON CONFLICT(page) DO UPDATE SET adopted_hash = excluded.adopted_hash",
                   {blob(page), to_stored(adopted_hash)});
  });
}

Result<void> adopt_baseline(SyncDb& db, std::string_view vault, const PageId& page,
                            std::span<const std::uint8_t> baseline) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto r = upsert_baseline_row(conn, page, baseline); !r) return r;
    return execute(conn, "DELETE FROM sync_adoptions WHERE page = ?1", {blob(page)});
  });
}

Result<std::vector<PageId>> orphan_baseline_pages(SyncDb& db, std::string_view vault) {
  using Answer = std::vector<PageId>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    // The left join yields a NULL r.page_id where no registry row matches. With baselines for
    // pages 1 and 2 and a registry row for 1, the result is page 2.
    auto stmt = bound(conn,
                      "SELECT b.page FROM sync_baselines b LEFT JOIN page_registry r ON r.page_id = b.page "
                      "WHERE r.page_id IS NULL ORDER BY b.page",
                      {});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    return page_id_rows(*stmt);
  });
}

}  // namespace tovel::sync
