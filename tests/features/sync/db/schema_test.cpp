/*
 * Checks the sync store's schema by upgrading old stores, by trying statements against its
 * constraints, and by pinning the migration list. An upgrade test applies only the first
 * migrations through a raw connection, inserts rows and lets that connection close. A call through
 * the store object then brings the file up to date, and a new raw connection reads what became of
 * the rows.
 */
#include "features/sync/db/schema.hpp"

#include <gtest/gtest.h>

#include "kernel/store/migrations.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

// The asset row keeps its path and counter 3 and gains six empty columns. The cursor row keeps
// fetch_from x'ff', but its through value goes from 41 back to 0.
TEST_F(SyncDbTest, AStoreAtVersionOneGainsTheAssetColumnsAndRestartsItsAssetCursor) {
  // SQLite creates a missing database file but not its folder, so the folder has to come first.
  std::filesystem::create_directories(state_dir());
  {
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(conn);
    // Taking the first entry gives version 1 because list position and version number agree, which
    // the last test of this file checks.
    ASSERT_TRUE(run_migrations(*conn, sync::sync_db_migrations().first(1)));
    ASSERT_TRUE(conn->exec("INSERT INTO sync_assets (asset, path, rev_counter) VALUES (x'0a', 'img.png', 3)"));
    ASSERT_TRUE(conn->exec("INSERT INTO sync_asset_cursor (id, through, fetch_from) VALUES (0, 41, x'ff')"));
  }
  // Called for its effect, not its value: it opens the store, and opening runs the outstanding
  // migrations. The block above has already closed the raw connection by then.
  ASSERT_TRUE(db_.stored_vault_id(vault_));

  auto conn = open_raw(store_path());
  EXPECT_EQ(ledger_rows(conn), kFullLedger);
  auto asset = conn.prepare(
      "SELECT path, rev_counter, held_hash, kept_counter, kept_actor, kept_seal, kept_total_len, kept_nonce "
      "FROM sync_assets");
  ASSERT_TRUE(asset);
  ASSERT_TRUE(asset->step().value_or(false));
  EXPECT_EQ(asset->column_text(0), "img.png");
  EXPECT_EQ(asset->column_int(1), 3);
  for (int column = 2; column <= 7; ++column) EXPECT_TRUE(asset->column_is_null(column)) << column;
  auto cursor = conn.prepare("SELECT through, fetch_from FROM sync_asset_cursor");
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(cursor->step().value_or(false));
  EXPECT_EQ(cursor->column_int(0), 0);
  EXPECT_EQ(cursor->column_bytes(1), Bytes{0xff});
}

// A store written before the frame log was keyed by its primary key: every row comes over with
// its bytes, the log reads back in key order (a seq of 2^63 and more is stored negative) and the
// new table has no rowid but an index by actor.
TEST_F(SyncDbTest, AStoreAtVersionThreeKeepsEveryFrameWhenTheLogIsRekeyed) {
  std::filesystem::create_directories(state_dir());
  // The rows go in out of key order, so a log read back in insertion order would not match. Seq -1
  // is the signed form of 2^64 - 1 and sorts before 7. The frame x'' is empty but not NULL, and
  // has to survive as an empty value.
  const char* const rows =
      "INSERT INTO sync_frames (page, actor, seq, frame) VALUES "
      "(zeroblob(16), 2, 1, x'0201'), (zeroblob(16), 1, 2, x'0102'), (zeroblob(16), 1, 1, x'0101'), "
      "(x'0a', 1, -1, x'01ff'), (x'0a', 1, 7, x''), (x'0a', 3, 1, x'030101')";
  {
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run_migrations(*conn, sync::sync_db_migrations().first(3)));
    ASSERT_TRUE(conn->exec(rows));
  }
  ASSERT_TRUE(db_.stored_vault_id(vault_));

  auto conn = open_raw(store_path());
  EXPECT_EQ(ledger_rows(conn), kFullLedger);
  // There is deliberately no ORDER BY: the order of the rows shows how the table itself is laid
  // out, and sorting here would hide a wrong key.
  auto stmt = conn.prepare("SELECT hex(page), actor, seq, hex(frame) FROM sync_frames");
  ASSERT_TRUE(stmt);
  std::vector<std::string> stored;
  while (stmt->step().value_or(false)) {
    stored.push_back(stmt->column_text(0) + " " + std::to_string(stmt->column_int(1)) + " " +
                     std::to_string(stmt->column_int(2)) + " " + stmt->column_text(3));
  }
  const std::string zero(32, '0');
  EXPECT_EQ(stored, (std::vector<std::string>{zero + " 1 1 0101", zero + " 1 2 0102", zero + " 2 1 0201",
                                              "0A 1 -1 01FF", "0A 1 7 ", "0A 3 1 030101"}));
  // Column names are resolved when a statement is prepared, so the missing rowid shows up here
  // without a step.
  EXPECT_FALSE(conn.prepare("SELECT rowid FROM sync_frames"));
  auto index = conn.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'sync_frames' "
                            "AND name = 'idx_sync_frames_actor'");
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->step().value_or(false));
  EXPECT_EQ(index->column_int(0), 1);
  EXPECT_EQ(existing_tables(conn).size(), sync::sync_db_tables().size());
}

TEST_F(SyncDbTest, TheSchemaKeepsItsConstraints) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  struct Case {
    const char* name;
    const char* sql;
    bool accepted;
  };
  // The cases share one store and run in order, so an accepted row stays for those after it. The
  // accepted identity row therefore follows the other identity cases with id 0; placed earlier, it
  // would make them fail as duplicates, whatever their own constraint did. Cases about two
  // clashing rows insert both in one statement and need nothing from an earlier case; when
  // refused, SQLite undoes the whole statement.
  const Case cases[] = {
      {"identity id 1", "INSERT INTO sync_identity (id, key_source) VALUES (1, 'derived')", false},
      {"cursor id 1", "INSERT INTO sync_cursor (id, through) VALUES (1, 0)", false},
      {"register clock id 1", "INSERT INTO sync_register_clock (id, physical, logical) VALUES (1, 0, 0)", false},
      {"advisory watch id 1",
       "INSERT INTO sync_advisory_watch (id, digest, since_ms, frames_since, frames_now) VALUES (1, 0, 0, 0, 0)", false},
      {"asset cursor id 1", "INSERT INTO sync_asset_cursor (id, through) VALUES (1, 0)", false},
      {"a second clock row", "INSERT INTO sync_register_clock (id, physical, logical) VALUES (0, 1, 1)", false},
      {"identity root without epoch", "INSERT INTO sync_identity (id, root, key_source) VALUES (0, x'01', 'derived')",
       false},
      {"identity without key source", "INSERT INTO sync_identity (id) VALUES (0)", false},
      {"identity with another key source", "INSERT INTO sync_identity (id, key_source) VALUES (0, 'kit')", false},
      {"identity with neither root nor epoch", "INSERT INTO sync_identity (id, key_source) VALUES (0, 'derived')", true},
      {"parked republish without its cut", "INSERT INTO sync_republish (page, parked) VALUES (x'01', 1)", false},
      {"parked republish with its cut",
       "INSERT INTO sync_republish (page, parked, refused_against) VALUES (x'02', 1, x'00')", true},
      {"one page id under two paths",
       "INSERT INTO page_registry (path, page_id) VALUES ('a.md', x'07'), ('b.md', x'07')", false},
      {"an intent naming no asset", "INSERT INTO sync_asset_intents (path, asset) VALUES ('x.png', x'99')", false},
      {"a frame without bytes", "INSERT INTO sync_frames (page, actor, seq) VALUES (x'01', 1, 1)", false},
      {"a frame without a seq", "INSERT INTO sync_frames (page, actor, frame) VALUES (x'01', 1, x'00')", false},
      {"two frames at one coordinate",
       "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (x'01', 1, 1, x'00'), (x'01', 1, 1, x'01')", false},
  };
  for (const Case& c : cases) {
    // Foreign key enforcement is a setting of each SQLite connection, so the intent that names no
    // asset tests the store's own connection as well as the table.
    auto r = db_.run(vault_, SyncDb::Access::Write, [&](sqlite::Connection& conn) { return conn.exec(c.sql); });
    // Only success or refusal is compared, not the kind of error. A new refused case must be valid
    // in all but the constraint it is about, or it shows nothing.
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << (r ? "" : ": " + r.error().message());
  }
}

// Intents go by asset id, not by path: 'old/a.png' matches no asset's path, yet it is deleted
// because it refers to x'01'. The intent of x'02' stays.
TEST_F(SyncDbTest, DeletingAnAssetDeletesItsIntents) {
  // Assets are inserted before the intents that refer to them, since an intent without its asset
  // is refused.
  exec_on(db_, vault_,
          "INSERT INTO sync_assets (asset, path) VALUES (x'01', 'a.png'), (x'02', 'b.png');"
          "INSERT INTO sync_asset_intents (path, asset) VALUES ('a.png', x'01'), ('old/a.png', x'01'), ('b.png', x'02');"
          "DELETE FROM sync_assets WHERE asset = x'01'");
  auto conn = open_raw(store_path());
  auto left = conn.prepare("SELECT path FROM sync_asset_intents");
  ASSERT_TRUE(left);
  std::vector<std::string> paths;
  while (left->step().value_or(false)) paths.push_back(left->column_text(0));
  EXPECT_EQ(paths, std::vector<std::string>{"b.png"});
}

TEST(SyncSchema, MigrationsAreNumberedInOrderWithTheirNames) {
  const auto migrations = sync::sync_db_migrations();
  // Must stop the test on a mismatch, because the loop below uses the migration index on a table
  // of four entries. A new migration needs both this count and the table extended.
  ASSERT_EQ(migrations.size(), 4u);
  const std::pair<int, std::string_view> expected[] = {
      {1, "sync"}, {2, "asset_held"}, {3, "asset_kept"}, {4, "frames_keyed"}};
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    EXPECT_EQ(migrations[i].version, expected[i].first);
    EXPECT_EQ(migrations[i].name, expected[i].second);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
