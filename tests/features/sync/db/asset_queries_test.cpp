// Asset queries: every row, the live row at a path, the scan's batch write, the delete intents and
// the transfer lookups.

#include "features/sync/db/asset_queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "asset_support.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetIntent;
using sync::AssetRow;
using sync::AssetTransferLookups;

// Fills a vault's database with asset rows, intents and upload sessions, then checks what the
// asset queries report. Rows normally go in through `apply_asset_scan`, while intents and sessions
// are written as raw SQL, which allows short ids and unusual flag values to be stored. The owner
// of a path is determined both by the SQL query and, from rows in memory, by
// `covered_asset_sessions`, and the two are held to the same answer. Blobs are spelled as hex
// literals with two digits a byte, so the single byte 0x0A becomes `x'0a'`.
std::string hex_literal(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x'";
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "'";
}

AssetRow live(std::uint8_t fill, std::string path, std::uint64_t counter, std::uint64_t actor) {
  AssetRow row = bare_asset_row(fill, std::move(path));
  row.register_half = register_at(counter, actor);
  return row;
}

// Without `local` the row stands for a deleted asset whose file is gone too. Passing a local half
// describes a file still on disk, and whether that half has a hash decides if the tombstone can
// own its path.
AssetRow tombstone(std::uint8_t fill, std::string path, std::uint64_t counter, std::uint64_t actor,
                   std::optional<sync::LocalHalf> local = std::nullopt) {
  AssetRow row = bare_asset_row(fill, std::move(path));
  row.register_half = register_at(counter, actor, true);
  row.local = local;
  return row;
}

// A file known locally with no register half, hence with no revision; it ranks below a candidate
// that has one.
AssetRow unregistered(std::uint8_t fill, std::string path) {
  AssetRow row = bare_asset_row(fill, std::move(path));
  row.local = sync::LocalHalf{10, 20, hash_of(fill)};
  return row;
}

const sync::LocalHalf kFileWithoutHash{10, 20, std::nullopt};
const sync::LocalHalf kFileWithHash{10, 20, hash_of(0xEE)};

class AssetQueriesTest : public SyncDbTest {
 protected:
  // The rows go in as one batch. A failed `ASSERT_TRUE` here leaves this helper but not the
  // calling test, which carries on with whatever the table holds.
  void store(const std::vector<AssetRow>& rows) {
    auto r = sync::apply_asset_scan(db_, vault_, rows);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed read is
  // recorded and an empty list is returned.
  std::vector<AssetRow> all() {
    auto rows = sync::all_assets(db_, vault_);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<AssetRow>{};
  }
  // The intent writer's statement.
  void record_intent(std::string_view path, std::span<const std::uint8_t> asset) {
    // The path is spliced into the statement unescaped, so it must not contain a single quote.
    exec_on(db_, vault_,
            "INSERT OR REPLACE INTO sync_asset_intents (path, asset, trashed) VALUES ('" + std::string(path) + "', " +
                hex_literal(asset) + ", 0)");
  }
  // The upload session writer's upsert, then its covered mark when asked.
  void open_session(const sync::AssetId& asset, std::uint64_t counter, std::uint64_t actor, bool covered) {
    const Bytes id(asset.begin(), asset.end());
    open_session_bytes(id, counter, actor, covered);
  }
  // Takes plain bytes instead of an `AssetId`, so a test can store an id of the wrong length.
  void open_session_bytes(const Bytes& asset, std::uint64_t counter, std::uint64_t actor, bool covered) {
    // Counter and actor pass through `to_stored` because SQLite integers are signed: values from
    // 2^63 up are kept as negative numbers. On a conflict the upsert also sets `covered` back to
    // 0, so the mark has to be made by a separate update afterwards.
    exec_on(db_, vault_,
            "INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, total_len,\n"
            "    plain_hash, sent, covered)\n"
            "VALUES (" + hex_literal(asset) + ", " + std::to_string(sqlite::to_stored(counter)) + ", " +
                std::to_string(sqlite::to_stored(actor)) + ", 'tok', zeroblob(24), zeroblob(32), 100, zeroblob(32), 0, 0)\n"
            "ON CONFLICT(asset) DO UPDATE SET rev_counter = excluded.rev_counter, rev_actor = excluded.rev_actor,\n"
            "    token = excluded.token, nonce = excluded.nonce, sha256 = excluded.sha256,\n"
            "    total_len = excluded.total_len, plain_hash = excluded.plain_hash, sent = excluded.sent,\n"
            "    covered = excluded.covered");
    if (covered) {
      exec_on(db_, vault_, "UPDATE sync_asset_sessions SET covered = 1 WHERE asset = " + hex_literal(asset));
    }
  }
};

TEST_F(AssetQueriesTest, AVaultWithoutAssetsAnswersEmptyEverywhere) {
  EXPECT_TRUE(all().empty());
  auto intents = sync::asset_intents(db_, vault_);
  ASSERT_TRUE(intents) << intents.error().message();
  EXPECT_TRUE(intents->empty());
  auto at = sync::live_asset_at_path(db_, vault_, "assets/a.png");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_FALSE(*at);
  auto lookups = sync::covered_asset_sessions(db_, vault_, {}, {}, 42);
  ASSERT_TRUE(lookups) << lookups.error().message();
  EXPECT_EQ(*lookups, (AssetTransferLookups{{}, {}, {}, 42}));
}

TEST_F(AssetQueriesTest, AllRowsComeInAssetIdOrderAndOneBadRowFailsTheList) {
  // The insertion order 0x90, 0x05, 0x40 differs from the id order, and the paths sort differently
  // from the insertion as well, so the expected sequence cannot come from storage order.
  store({live(0x90, "c.png", 1, 1), live(0x05, "a.png", 1, 1), unregistered(0x40, "b.png")});
  auto rows = all();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].asset, asset_id(0x05));
  EXPECT_EQ(rows[1].asset, asset_id(0x40));
  EXPECT_EQ(rows[2].asset, asset_id(0x90));
  // The damaged row sits between two good ones in id order; the call has to return an error, not
  // the rows it could decode.
  exec_on(db_, vault_, "UPDATE sync_assets SET held_hash = x'00' WHERE path = 'b.png'");
  auto failed = sync::all_assets(db_, vault_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::sync("corrupt asset hash in sync.db"));
}

TEST_F(AssetQueriesTest, TheLiveRowAtAPathIsTheGreatestCandidateWhateverTheStoredOrder) {
  struct Case {
    std::string name;
    std::vector<AssetRow> rows;  // all at "p.png"
    std::optional<std::uint8_t> owner;
  };
  // A row is a candidate if it is not a tombstone, or if it is a tombstone whose local file has a
  // hash. Candidates rank by having a register half, then counter, then actor, then asset id: (4,
  // 1) beats (3, 7) because the counter is compared first, and at equal (5, 5) the id 0x03 beats
  // 0x02.
  const Case cases[] = {
      {"a gone tombstone and an unregistered row", {tombstone(0x01, "p.png", 9, 1), unregistered(0x02, "p.png")}, 0x02},
      {"two live revisions", {live(0x01, "p.png", 3, 7), live(0x02, "p.png", 4, 1)}, 0x02},
      {"the higher revision on the lower id", {live(0x02, "p.png", 3, 7), live(0x01, "p.png", 4, 1)}, 0x01},
      {"a tombstone whose file has no hash is no candidate",
       {tombstone(0x01, "p.png", 9, 1, kFileWithoutHash), unregistered(0x02, "p.png")}, 0x02},
      {"a tombstone whose file has no hash alone", {tombstone(0x01, "p.png", 9, 1, kFileWithoutHash)}, std::nullopt},
      {"a tombstone whose file has a hash beats an unregistered row",
       {tombstone(0x01, "p.png", 9, 1, kFileWithHash), unregistered(0x02, "p.png")}, 0x01},
      {"only tombstones without a file", {tombstone(0x01, "p.png", 9, 1), tombstone(0x02, "p.png", 10, 1)}, std::nullopt},
      {"a live row below a tombstone", {live(0x01, "p.png", 2, 1), tombstone(0x02, "p.png", 10, 1)}, 0x01},
      {"equal revisions by asset id", {live(0x02, "p.png", 5, 5), live(0x03, "p.png", 5, 5)}, 0x03},
  };
  for (const Case& c : cases) {
    // Running both insertion orders catches a query that returns the first or last match instead
    // of the greatest.
    for (bool reversed : {false, true}) {
      const std::string label = c.name + (reversed ? " (reversed)" : "");
      exec_on(db_, vault_, "DELETE FROM sync_assets");
      std::vector<AssetRow> rows = c.rows;
      if (reversed) std::reverse(rows.begin(), rows.end());
      // Stored one by one so that the table's own order follows the insertion.
      for (const AssetRow& row : rows) store({row});
      // Both decoys would win on counter 100 and on id if the path were ignored; `p.png.bak` would
      // also win if the path were matched as a prefix.
      store({live(0xFF, "other.png", 100, 1), live(0xFE, "p.png.bak", 100, 1)});  // elsewhere, never chosen
      auto at = sync::live_asset_at_path(db_, vault_, "p.png");
      ASSERT_TRUE(at) << label << ": " << at.error().message();
      ASSERT_EQ(at->has_value(), c.owner.has_value()) << label;
      if (c.owner) {
        // The whole row is compared, so a query that picks the right id but mixes in columns of
        // another row still fails.
        const auto expected = std::find_if(c.rows.begin(), c.rows.end(),
                                           [&](const AssetRow& r) { return r.asset == asset_id(*c.owner); });
        EXPECT_EQ(**at, *expected) << label;
      }

      // The lookups choose the same owner from the rows in memory.
      auto lookups = sync::covered_asset_sessions(db_, vault_, rows, {}, 1);
      ASSERT_TRUE(lookups) << label << ": " << lookups.error().message();
      auto owner = lookups->live_by_path.find("p.png");
      ASSERT_EQ(owner != lookups->live_by_path.end(), c.owner.has_value()) << label;
      if (c.owner) {
        EXPECT_EQ(owner->second, asset_id(*c.owner)) << label;
      }
    }
  }
}

TEST_F(AssetQueriesTest, TheLiveRowQueryIsAnsweredThroughThePathIndex) {
  // A stored row makes sure the database file and its schema exist before the raw connection opens
  // them.
  store({live(0x01, "a.png", 1, 1)});
  auto conn = open_raw(store_path());
  // Column 3 of the plan output is its readable detail text. The search string includes
  // `(path=?)`, so the test wants a lookup by path equality; a scan that merely walks the index
  // would not satisfy it.
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sync::live_asset_at_path_statement());
  ASSERT_TRUE(stmt) << stmt.error().message();
  std::string plan;
  while (stmt->step().value_or(false)) plan += stmt->column_text(3) + "\n";
  EXPECT_NE(plan.find("USING INDEX idx_sync_assets_path (path=?)"), std::string::npos) << plan;
}

TEST_F(AssetQueriesTest, LookupsMapEveryPathToItsOwner) {
  // These rows are handed over without being stored, so the path map has to come from the
  // argument. At `b.png` (2, 1) beats (1, 1), `c.png` has no owner because its tombstone has no
  // file, and `d.png` keeps its tombstone because the file there has a hash.
  const std::vector<AssetRow> rows{live(0x01, "b.png", 1, 1), unregistered(0x02, "a.png"),
                                   tombstone(0x03, "c.png", 4, 4), live(0x04, "b.png", 2, 1),
                                   tombstone(0x05, "d.png", 4, 4, kFileWithHash)};
  auto lookups = sync::covered_asset_sessions(db_, vault_, rows, {}, 7);
  ASSERT_TRUE(lookups) << lookups.error().message();
  const std::map<std::string, sync::AssetId> expected{
      {"a.png", asset_id(0x02)}, {"b.png", asset_id(0x04)}, {"d.png", asset_id(0x05)}};
  EXPECT_EQ(lookups->live_by_path, expected);
  EXPECT_EQ(lookups->device_actor, 7u);
}

TEST_F(AssetQueriesTest, AnAssetIsCoveredOnlyAtExactlyItsRegisterRevision) {
  struct Case {
    std::string name;
    AssetRow row;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> session;
    bool session_covered;
    bool expected;
  };
  // 2^63 is the smallest value stored as a negative integer, so the last case fails if the
  // revision comparison mixes stored and unsigned forms.
  const std::uint64_t top = std::uint64_t{1} << 63;
  // Counter and actor must both be equal; a session at a later revision, (6, 2) against (5, 2),
  // covers nothing either. The row without a register half is paired with a session at (0, 0) to
  // show that a missing revision is not treated as zero. A tombstone's revision can be covered
  // like that of a live row.
  const Case cases[] = {
      {"covered at (5, 2)", live(0x01, "a.png", 5, 2), {{5, 2}}, true, true},
      {"covered at (5, 1)", live(0x01, "a.png", 5, 2), {{5, 1}}, true, false},
      {"covered at (6, 2)", live(0x01, "a.png", 5, 2), {{6, 2}}, true, false},
      {"not covered at (5, 2)", live(0x01, "a.png", 5, 2), {{5, 2}}, false, false},
      {"no session", live(0x01, "a.png", 5, 2), std::nullopt, false, false},
      {"covered, row without a register half", unregistered(0x01, "a.png"), {{0, 0}}, true, false},
      {"covered at a tombstone's revision", tombstone(0x01, "a.png", 5, 2), {{5, 2}}, true, true},
      {"covered at a revision stored negative", live(0x01, "a.png", top, top + 1), {{top, top + 1}}, true, true},
  };
  for (const Case& c : cases) {
    exec_on(db_, vault_, "DELETE FROM sync_asset_sessions");
    if (c.session) open_session(c.row.asset, c.session->first, c.session->second, c.session_covered);
    // This covered session belongs to an asset that is not among the rows passed in, so it must
    // not show up in the result.
    open_session(asset_id(0x77), 1, 1, true);  // an asset without a row given
    auto lookups = sync::covered_asset_sessions(db_, vault_, std::vector<AssetRow>{c.row}, {}, 1);
    ASSERT_TRUE(lookups) << c.name << ": " << lookups.error().message();
    const std::set<sync::AssetId> expected =
        c.expected ? std::set<sync::AssetId>{c.row.asset} : std::set<sync::AssetId>{};
    EXPECT_EQ(lookups->covered_assets, expected) << c.name;
  }
}

TEST_F(AssetQueriesTest, AMalformedCoveredSessionFailsTheLookups) {
  // The id is one byte short and no row refers to it, yet the lookups must report the corruption
  // instead of passing over the session.
  open_session_bytes(Bytes(15, 0x01), 1, 1, true);
  auto lookups = sync::covered_asset_sessions(db_, vault_, {}, {}, 1);
  ASSERT_FALSE(lookups);
  EXPECT_EQ(lookups.error(), AppError::sync("corrupt asset id in sync.db"));
}

TEST_F(AssetQueriesTest, IntentsComeInPathOrderAndNameEachAssetOnceInTheLookups) {
  // The assets are stored first because an intent refers to an existing asset row.
  store({live(0x01, "a.png", 1, 1), live(0x02, "b.png", 1, 1)});
  record_intent("z.png", asset_id(0x01));
  record_intent("b.png", asset_id(0x02));
  record_intent("a.png", asset_id(0x01));
  // Any nonzero flag should read as trashed; 5 tells that apart from a comparison with 1.
  exec_on(db_, vault_, "UPDATE sync_asset_intents SET trashed = 5 WHERE path = 'b.png'");
  auto intents = sync::asset_intents(db_, vault_);
  ASSERT_TRUE(intents) << intents.error().message();
  const std::vector<AssetIntent> expected{
      {"a.png", asset_id(0x01), false}, {"b.png", asset_id(0x02), true}, {"z.png", asset_id(0x01), false}};
  EXPECT_EQ(*intents, expected);

  // Three intents name two assets, since `a.png` and `z.png` share 0x01, so the set has two
  // members. No rows are passed, and the path map stays empty because intents do not add to it.
  auto lookups = sync::covered_asset_sessions(db_, vault_, {}, *intents, 1);
  ASSERT_TRUE(lookups) << lookups.error().message();
  EXPECT_EQ(lookups->intent_assets, (std::set<sync::AssetId>{asset_id(0x01), asset_id(0x02)}));
  EXPECT_TRUE(lookups->live_by_path.empty());
}

TEST_F(AssetQueriesTest, AnIntentNamingAShortAssetIdFailsTheList) {
  store({live(0x01, "a.png", 1, 1)});
  const Bytes short_id(15, 0x09);
  // The short id needs a row of its own so that the intent can refer to it. The valid intent at
  // `a.png` sorts first, which shows that an error further down still discards the whole list.
  exec_on(db_, vault_, "INSERT INTO sync_assets (asset, path) VALUES (" + hex_literal(short_id) + ", 's.png')");
  record_intent("a.png", asset_id(0x01));
  record_intent("s.png", short_id);
  auto intents = sync::asset_intents(db_, vault_);
  ASSERT_FALSE(intents);
  EXPECT_EQ(intents.error(), AppError::sync("corrupt asset id in sync.db"));
}

TEST_F(AssetQueriesTest, AnEmptyScanTouchesNothing) {
  // With nothing to write, the call succeeds without opening a connection or creating the database
  // file.
  ASSERT_TRUE(sync::apply_asset_scan(db_, vault_, {}));
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  EXPECT_FALSE(db_.holds_connection(vault_));
}

TEST_F(AssetQueriesTest, AScanFailingAtItsSecondRowChangesNoneOfThem) {
  const std::vector<AssetRow> before{live(0x01, "a.png", 1, 1), live(0x02, "b.png", 1, 1), live(0x03, "c.png", 1, 1)};
  store(before);
  // The second row needs pages the store may no longer grow by: a full disk at that row.
  exec_on(db_, vault_, "PRAGMA max_page_count = " + [&] {
    auto conn = open_raw(store_path());
    auto stmt = conn.prepare("PRAGMA page_count");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return std::to_string(stmt->column_int(0));
  }());
  // The first row changes a counter in place, while the 200,000-character path of the second
  // cannot fit in the existing pages. The third shows whether work continued after the failure.
  std::vector<AssetRow> scan{live(0x01, "a.png", 2, 1), live(0x02, std::string(200'000, 'b'), 2, 1),
                             live(0x04, "d.png", 2, 1)};
  auto r = sync::apply_asset_scan(db_, vault_, scan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_is_disk_full(r.error())) << r.error().message();
  EXPECT_TRUE(exhaustion_->data_root_full());
  // The first row had already been accepted when the second failed, so finding counter 1 there
  // proves that the batch was rolled back as a unit.
  EXPECT_EQ(all(), before);
  // The first row alone fits: the batch failed at its second.
  ASSERT_TRUE(sync::apply_asset_scan(db_, vault_, std::vector<AssetRow>{scan[0]}));
  // Puts the first row back to its old state after the single-row scan, so the final comparison
  // starts from `before`.
  store({before[0]});
  exec_on(db_, vault_, "PRAGMA max_page_count = 1073741823");

  // Once there is room the same scan stores all three.
  ASSERT_TRUE(sync::apply_asset_scan(db_, vault_, scan));
  // In id order: 0x01 and 0x02 updated, 0x03 as it was, 0x04 new. A scan leaves rows it does not
  // mention in place.
  std::vector<AssetRow> after{scan[0], scan[1], before[2], scan[2]};
  EXPECT_EQ(all(), after);
  EXPECT_FALSE(exhaustion_->data_root_full());
}

}  // namespace
}  // namespace tovel::sync_testing
