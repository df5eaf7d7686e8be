#include "features/sync/db/schema.hpp"

#include <gtest/gtest.h>

#include "kernel/store/migrations.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

TEST_F(SyncDbTest, AStoreAtVersionOneGainsTheAssetColumnsAndRestartsItsAssetCursor) {
  std::filesystem::create_directories(state_dir());
  {
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run_migrations(*conn, sync::sync_db_migrations().first(1)));
    ASSERT_TRUE(conn->exec("INSERT INTO sync_assets (asset, path, rev_counter) VALUES (x'0a', 'img.png', 3)"));
    ASSERT_TRUE(conn->exec("INSERT INTO sync_asset_cursor (id, through, fetch_from) VALUES (0, 41, x'ff')"));
  }
  ASSERT_TRUE(db_.stored_vault_id(vault_));

  auto conn = open_raw(store_path());
  EXPECT_EQ(ledger_rows(conn), (std::vector<std::string>{"V1__sync", "V2__asset_held", "V3__asset_kept"}));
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

TEST_F(SyncDbTest, TheSchemaKeepsItsConstraints) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  struct Case {
    const char* name;
    const char* sql;
    bool accepted;
  };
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
  };
  for (const Case& c : cases) {
    auto r = db_.run(vault_, SyncDb::Access::Write, [&](sqlite::Connection& conn) { return conn.exec(c.sql); });
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name << (r ? "" : ": " + r.error().message());
  }
}

TEST_F(SyncDbTest, DeletingAnAssetDeletesItsIntents) {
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
  ASSERT_EQ(migrations.size(), 3u);
  const std::pair<int, std::string_view> expected[] = {{1, "sync"}, {2, "asset_held"}, {3, "asset_kept"}};
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    EXPECT_EQ(migrations[i].version, expected[i].first);
    EXPECT_EQ(migrations[i].name, expected[i].second);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
