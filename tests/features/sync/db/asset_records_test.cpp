// Asset rows, delete-everywhere intents, staged upload sessions and the count of assets that
// cannot sync.

#include "features/sync/db/asset_records.hpp"

#include <gtest/gtest.h>

#include "asset_support.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetIntent;

// Exercises the single-record writers for asset rows, intents and upload sessions against a real
// vault database, including the ties between the tables. An intent depends on its asset row
// through a foreign key, so the row has to be written first and deleting it takes the intent
// along. Sessions are inserted as raw SQL so that malformed blobs reach the reader. The checks go
// through the typed readers where possible and through plain SQL for stored state those readers
// would hide.
class AssetRecordsTest : public RegistryTest {
 protected:
  std::vector<AssetIntent> intents() {
    auto listed = sync::asset_intents(db_, vault_);
    EXPECT_TRUE(listed) << listed.error().message();
    return listed.value_or(std::vector<AssetIntent>{});
  }
  // The arguments are SQL expressions, not values, so a caller picks a blob's length with text
  // such as `zeroblob(23)`. The actor is stored as -1 and the covered flag as 5 to test how both
  // are read back.
  void session(std::string_view nonce, std::string_view sha, std::string_view plain) {
    exec_on(db_, vault_,
            "INSERT OR REPLACE INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, total_len, "
            "plain_hash, sent, covered) VALUES (" +
                blob_literal(asset_id(1)) + ", 3, -1, 'tok', " + std::string(nonce) + ", " + std::string(sha) +
                ", 900, " + std::string(plain) + ", 400, 5)");
  }
};

TEST_F(AssetRecordsTest, IntentsNeedTheirAssetAndGoWithIt) {
  auto orphan = sync::record_asset_intent(db_, vault_, "a.png", asset_id(1));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY constraint failed"), std::string::npos)
      << orphan.error().message();
  EXPECT_EQ(rows("sync_asset_intents"), 0);

  ASSERT_TRUE(sync::put_asset_row(db_, vault_, full_asset_row(1, "a.png")));
  ASSERT_TRUE(sync::put_asset_row(db_, vault_, bare_asset_row(2, "b.png")));
  // Writing asset 1 again with a bare row replaces the whole record: the path moves and the
  // revision of the earlier full row becomes NULL.
  ASSERT_TRUE(sync::put_asset_row(db_, vault_, bare_asset_row(1, "moved.png")));
  EXPECT_EQ(read("SELECT path || ',' || IFNULL(rev_counter, 'null') FROM sync_assets WHERE asset = " +
                 blob_literal(asset_id(1))),
            "moved.png,null");

  ASSERT_TRUE(sync::record_asset_intent(db_, vault_, "a.png", asset_id(1)));
  ASSERT_TRUE(sync::mark_asset_intent_trashed(db_, vault_, "a.png"));
  // Marking a path without an intent succeeds and creates nothing, as the next check shows.
  ASSERT_TRUE(sync::mark_asset_intent_trashed(db_, vault_, "none.png"));
  EXPECT_EQ(intents(), (std::vector<AssetIntent>{{"a.png", asset_id(1), true}}));
  // The path is the key, so a new intent replaces the old one and its trashed mark starts again at
  // false.
  ASSERT_TRUE(sync::record_asset_intent(db_, vault_, "a.png", asset_id(2)));
  ASSERT_TRUE(sync::record_asset_intent(db_, vault_, "c.png", asset_id(1)));
  EXPECT_EQ(intents(), (std::vector<AssetIntent>{{"a.png", asset_id(2), false}, {"c.png", asset_id(1), false}}));

  // Deleting the row of asset 1 removes the intent at `c.png`, while `a.png` stays because it now
  // names asset 2.
  exec_on(db_, vault_, "DELETE FROM sync_assets WHERE asset = " + blob_literal(asset_id(1)));
  EXPECT_EQ(intents(), (std::vector<AssetIntent>{{"a.png", asset_id(2), false}}));
  ASSERT_TRUE(sync::drop_asset_intents_of(db_, vault_, asset_id(2)));
  // The intent is already gone by now, so this also checks that dropping a missing one is no
  // error.
  ASSERT_TRUE(sync::drop_asset_intent(db_, vault_, "a.png"));
  EXPECT_TRUE(intents().empty());
}

TEST_F(AssetRecordsTest, ASessionReadsBackOnlyWithWellFormedNonceAndHashes) {
  // No session is a successful read with an empty value, distinct from a failed read.
  EXPECT_EQ(sync::asset_session(db_, vault_, asset_id(1)).value(), std::nullopt);
  session("zeroblob(24)", "randomblob(32)", "zeroblob(32)");
  auto read_back = sync::asset_session(db_, vault_, asset_id(1));
  ASSERT_TRUE(read_back) << read_back.error().message();
  ASSERT_TRUE(*read_back);
  // The stored actor -1 comes back as the unsigned value with all 64 bits set.
  EXPECT_EQ((*read_back)->revision, (sync::AssetRevision{3, ~std::uint64_t{0}}));
  EXPECT_EQ((*read_back)->token, "tok");
  EXPECT_EQ((*read_back)->total_len, 900u);
  EXPECT_EQ((*read_back)->sent, 400u);
  EXPECT_TRUE((*read_back)->covered);

  struct Case {
    std::string nonce, sha, plain, message;
  };
  // In the first case all three blobs are a byte short and the nonce message is expected, which
  // fixes the nonce as the first one checked.
  for (const Case& c : {Case{"zeroblob(23)", "zeroblob(31)", "zeroblob(31)", "sync error: corrupt asset nonce in sync.db"},
                        Case{"zeroblob(24)", "zeroblob(31)", "zeroblob(32)", "sync error: corrupt asset hash in sync.db"},
                        Case{"zeroblob(24)", "zeroblob(32)", "zeroblob(31)", "sync error: corrupt asset hash in sync.db"}}) {
    session(c.nonce, c.sha, c.plain);
    auto bad = sync::asset_session(db_, vault_, asset_id(1));
    ASSERT_FALSE(bad) << c.nonce;
    EXPECT_EQ(bad.error().message(), c.message);
    // A session that cannot be decoded is reported but left in the table.
    EXPECT_EQ(rows("sync_asset_sessions"), 1);
  }
  ASSERT_TRUE(sync::drop_asset_session(db_, vault_, asset_id(1)));
  ASSERT_TRUE(sync::drop_asset_session(db_, vault_, asset_id(1)));
  EXPECT_EQ(rows("sync_asset_sessions"), 0);
}

TEST_F(AssetRecordsTest, OnlyTooLargeAndTooLongPathsCountAsUnsyncable) {
  EXPECT_EQ(sync::unsyncable_asset_count(db_, vault_).value(), 0u);
  std::uint8_t fill = 1;
  // The groups have different sizes so that the sum identifies them: 2 too large plus 1 path too
  // long gives 3. `fill` keeps rising across the groups, giving each row its own id and path.
  for (const auto& [cause, count] : std::vector<std::pair<std::string, int>>{
           {"too-large", 2}, {"quota", 5}, {"path-too-long", 1}, {"later", 4}, {"transfer-failed", 1}}) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(sync::put_asset_row(db_, vault_, bare_asset_row(fill, "f" + std::to_string(fill))));
      exec_on(db_, vault_, "UPDATE sync_assets SET cause = '" + cause + "' WHERE asset = " + blob_literal(asset_id(fill)));
      ++fill;
    }
  }
  EXPECT_EQ(sync::unsyncable_asset_count(db_, vault_).value(), 3u);
}

}  // namespace
}  // namespace tovel::sync_testing
