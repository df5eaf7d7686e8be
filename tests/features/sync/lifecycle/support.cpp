/*
 * Seeds and reads back sync stores for the lifecycle tests. Registers go in through the store's
 * own writer, while baselines and pending moves are reached with plain SQL. Page numbers pass
 * through page() on both sides, so a test can name a page by a small integer. Failures are
 * reported as test failures inside the helpers, and the callers keep running.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include "features/sync/db/statements.hpp"

namespace tovel::lifecycle_testing {

// The number sits in byte 0, so different numbers give different ids, and the fixed last byte
// keeps even page(0) from being all zeros.
sync::PageId page(std::uint8_t n) {
  sync::PageId id{};
  id[0] = n;
  id[15] = 0x5a;
  return id;
}

void seed_register(sync::SyncDb& db, std::string_view vault, std::string_view path, std::uint8_t n,
                   sync::RegisterClock clock, bool deleted, bool bind) {
  // The given clock goes in as the current state, above which the writer mints. Actor 7 marks
  // seeded registers, and the wanted deleted flag is passed separately.
  const sync::PageRegister current{clock, 7, false, page(n), std::string(path)};
  ASSERT_TRUE(sync::write_page_register(db, vault, 7, current, path, deleted, 1));
  if (!bind) return;
  ASSERT_TRUE(db.write(vault, [&](sqlite::Connection& conn) { return sync::upsert_registry_row(conn, path, page(n)); }));
}

void reset_register_clock(sync::SyncDb& db, std::string_view vault) {
  ASSERT_TRUE(db.write(vault, [](sqlite::Connection& conn) { return sync::store_register_clock(conn, {}); }));
}

void seed_baseline(sync::SyncDb& db, std::string_view vault, std::uint8_t n) {
  const sync::PageId id = page(n);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(db.write(vault, [&](sqlite::Connection& conn) {
    // This row is what makes a page count as synced when a rename lands on it.
    return sync::detail::execute(conn, "INSERT INTO sync_baselines (page, blob) VALUES (?1, ?2)",
                                 {std::span<const std::uint8_t>(id), std::span<const std::uint8_t>(bytes)});
  }));
}

std::optional<sync::PageRegister> register_at(sync::SyncDb& db, std::string_view vault, std::string_view path) {
  auto reg = sync::page_register(db, vault, path);
  EXPECT_TRUE(reg) << reg.error().message();
  // A failed read and a missing register both return nullopt, but only the failed read also fails
  // the test.
  return reg ? *reg : std::nullopt;
}

std::set<std::string> pending_moves(sync::SyncDb& db, std::string_view vault) {
  std::set<std::string> out;
  auto read = db.read(vault, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = sync::detail::bound(conn, "SELECT from_path, mark IS NOT NULL FROM sync_pending_moves", {});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      // A step without a row ends the listing.
      if (!*row) return {};
      out.insert(stmt->column_text(0) + (stmt->column_int(1) == 1 ? " marked" : ""));
    }
  });
  EXPECT_TRUE(read) << read.error().message();
  return out;
}

std::optional<std::string> registry_path_of(sync::SyncDb& db, std::string_view vault, std::uint8_t n) {
  auto path = sync::path_for_page(db, vault, page(n));
  EXPECT_TRUE(path) << path.error().message();
  return path ? *path : std::nullopt;
}

}  // namespace tovel::lifecycle_testing
