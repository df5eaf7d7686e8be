// One pass of the asset lane against the loopback test relay, with real stores and vault folders:
// what it sends, what it stores, and where it stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/drive/assets/lane/register_writes.hpp"
#include "lane_device.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using sync::AssetRow;

// The same hex form serves the relay's refuse list and the x'...' blob literals in the SQL below.
std::string hex_of(const sync::AssetId& id) { return sync_protocol::encode_hex16(id); }

class AssetLaneTest : public ::testing::Test {
 protected:
  // The fill byte picks both the account name and the sync id, so each new value gives a separate
  // vault on the same relay. The two keys are the same in all of them.
  SharedVault vault_of(std::uint8_t fill) {
    SharedVault v{relay_.create_account("lane" + std::to_string(fill) + "@example.com").id, {}, counting(9), counting(0xb0)};
    v.sync_id.fill(fill);
    return v;
  }
  // Seeding from the actor number gives the devices different but repeatable random sequences.
  std::unique_ptr<LaneDevice> device(const SharedVault& vault, sync::ActorId actor) {
    return std::make_unique<LaneDevice>(relay_, vault, actor, actor * 101);
  }

  // POST /sync calls the relay has answered.
  std::size_t sync_posts() {
    std::size_t n = 0;
    // The query string is cut off before the path is compared, so a target such as /sync?x=1
    // counts as well.
    for (const auto& e : relay_.log()) n += e.method == "POST" && e.target.substr(0, e.target.find('?')).ends_with("/sync");
    return n;
  }
  // Every record of the vault's register, as a poll from the start serves it.
  std::vector<sync::batch::AssetRecord> records(LaneDevice& reader) {
    // Asks the relay directly and leaves the reader's rows and stored cursor alone, so a check
    // made here does not change what its next take_page() sees.
    sync::batch::BatchRequest poll;
    poll.vault = reader.shared.sync_id;
    poll.mode.value = sync::batch::BatchMode::Poll{0};
    poll.assets = sync::batch::AssetPlaneRequest{.after = 0};
    auto answer = sync::post_sync_batch(*reader.context, poll);
    EXPECT_TRUE(answer && answer->assets) << (answer ? "no asset plane" : answer.error().message());
    return answer && answer->assets ? answer->assets->records : std::vector<sync::batch::AssetRecord>{};
  }
  // Each call replaces the relay's list of refused asset ids; an empty list lifts the refusals.
  void refuse(std::vector<std::string> assets) {
    json::Value list = json::Value::array();
    for (auto& a : assets) list.push_back(std::move(a));
    relay_.control("POST", "/control/sync-assets", {{"refuse", std::move(list)}});
  }

  // The order of these members matters: the relay needs its folder, vault_of() needs the relay,
  // and the devices need both the relay and shared_, to which they keep a reference. Destruction
  // runs the other way, so the devices go first.
  tovel::testing::TempDir relay_dir_{"tovel-lane-relay"};
  test_relay::TestRelay relay_{relay_dir_.path() / "relay.db"};
  SharedVault shared_ = vault_of(0x3c);
  std::unique_ptr<LaneDevice> a_ = device(shared_, 1);
  std::unique_ptr<LaneDevice> b_ = device(shared_, 2);
};

TEST_F(AssetLaneTest, AVaultWithoutAssetsSendsNothingAndClearsTheFetchCursor) {
  // Stands for a cursor left by an earlier fetch leg. With no assets left to fetch, the pass has
  // to clear it instead of keeping a position that leads nowhere.
  ASSERT_OK(sync::set_asset_fetch_from(a_->db, a_->vault, sync::AssetId{1, 2, 3}));
  a_->put("notes/a.md", "no pictures here\n");
  tovel::testing::LogCapture log;
  ASSERT_OK(a_->pass());
  EXPECT_EQ(sync_posts(), 0u);
  EXPECT_EQ(sync::asset_fetch_from(a_->db, a_->vault).value(), std::nullopt);
  EXPECT_EQ(log.count("asset transfers this round"), 0u);
}

TEST_F(AssetLaneTest, TwoHundredPublishesGoOutAtMostOneHundredTwentyEightAPass) {
  for (int i = 0; i < 200; ++i) a_->put("assets/p" + std::to_string(i) + ".png", picture(64, static_cast<std::uint8_t>(i)));
  // Register writes only: no time is left for the bytes.
  a_->round.limit = std::chrono::seconds(0);
  tovel::testing::LogCapture log;
  ASSERT_OK(a_->pass());
  EXPECT_EQ(records(*b_).size(), 128u);
  const auto first = a_->rows();
  ASSERT_EQ(first.size(), 200u);
  // The first 128 in asset id order.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].register_half.has_value(), i < 128) << i;
  const auto capped = log.matching("register push hit its per-round write cap");
  ASSERT_EQ(capped.size(), 1u);
  // 200 new entries less the 128 written leaves 72 for the next pass.
  EXPECT_NE(capped[0].find("remaining=72"), std::string::npos) << capped[0];

  ASSERT_OK(a_->pass());
  EXPECT_EQ(records(*b_).size(), 200u);
  for (const AssetRow& row : a_->rows()) EXPECT_TRUE(row.register_half);
  // The second pass has 72 writes, fewer than the cap, so it adds no second log line.
  EXPECT_EQ(log.count("register push hit its per-round write cap"), 1u);
}

TEST_F(AssetLaneTest, ARefusedWriteMarksTheAssetAndEveryRetryDrawsAFreshCounter) {
  a_->put("assets/cat.png", picture(500, 1));
  // Scanning ahead of the pass gives the picture its row and asset id, so the relay can be told to
  // refuse that id before the first write is sent. The pass then finds the row and keeps the id.
  auto scanned = sync::scan_vault_assets(a_->db, a_->write_lock, a_->vault, a_->vault_dir.path(),
                                         sync::ScanContext{&a_->clock, &a_->random, {}});
  ASSERT_TRUE(scanned && scanned->size() == 1u);
  const sync::AssetId asset = (*scanned)[0].asset;
  refuse({hex_of(asset)});

  // A refused write is a result for that asset and not an error of the pass: the pass succeeds,
  // and the row gets the Quota cause and no register half.
  ASSERT_OK(a_->pass());
  const std::uint64_t first = sync::asset_counter_floor(*a_->account, a_->actor, shared_.sync_id).value();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(a_->row_at("assets/cat.png").cause, sync::AssetCause::Quota);
  EXPECT_FALSE(a_->row_at("assets/cat.png").register_half);

  // The relay stored nothing, so only the floor tells the second pass what the first drew.
  ASSERT_OK(a_->pass());
  const std::uint64_t second = sync::asset_counter_floor(*a_->account, a_->actor, shared_.sync_id).value();
  EXPECT_GT(second, first);
  EXPECT_EQ(a_->row_at("assets/cat.png").cause, sync::AssetCause::Quota);

  refuse({});
  ASSERT_OK(a_->pass());
  const AssetRow stored = a_->row_at("assets/cat.png");
  ASSERT_TRUE(stored.register_half);
  // The counter goes up with each of the three attempts, so a revision once drawn for a refused
  // write is not used again. Success also clears the cause.
  EXPECT_GT(stored.register_half->revision.counter, second);
  EXPECT_FALSE(stored.cause);
  EXPECT_EQ(records(*b_).size(), 1u);
}

TEST_F(AssetLaneTest, AWithheldPushChangesNoRowAndTheTransfersStillRun) {
  const std::string cat = picture(800, 2);
  a_->put("assets/cat.png", cat);
  ASSERT_OK(a_->pass());
  b_->put("assets/dog.png", picture(900, 3));
  relay_.control("POST", "/control/sync-pages", {{"withhold_push", 0}});
  ASSERT_OK(b_->leg());
  // The relay holds cat.png alone, so dog.png must not be marked as registered here. The fetch of
  // cat.png in the same leg completes all the same.
  EXPECT_FALSE(b_->row_at("assets/dog.png").register_half);
  EXPECT_EQ(b_->read("assets/cat.png"), cat);
  EXPECT_EQ(records(*a_).size(), 1u);

  // The withheld push was a single one: this leg sends the entry again without the control being
  // reset.
  ASSERT_OK(b_->leg());
  EXPECT_TRUE(b_->row_at("assets/dog.png").register_half);
  EXPECT_EQ(records(*a_).size(), 2u);
}

TEST_F(AssetLaneTest, AWriteRefusedVerdictEndsThePass) {
  // The vault is bound with another write capability than the one this device holds.
  sync::RootId root;
  root.fill(0x51);
  const Key other = counting(0xa0);
  const Key account_write = counting(0x10);
  auto bound = sync::bind_root(a_->client, shared_.sync_id, root, sync_protocol::KeyView(other),
                               sync_protocol::KeyView(account_write),
                               sync::RelayPacing{&a_->clock, [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(bound) << bound.error().message();
  a_->put("assets/cat.png", picture(300, 4));
  // Unlike a quota refusal, which marks one asset, a refused write capability comes back as the
  // error of the whole pass, and the row is left unregistered.
  auto result = a_->pass();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(AppError::Variant::WriteRefused)) << result.error().message();
  EXPECT_FALSE(a_->row_at("assets/cat.png").register_half);
}

// A delete-everywhere recorded for a published picture, then what happened to the file before the
// next pass.
TEST_F(AssetLaneTest, DeleteEverywhereIntentsAreDischargedOnlyForTheBytesTheUserDeleted) {
  struct Case {
    const char* name;
    std::function<void(LaneDevice&)> after_intent;
    bool tombstone;   // the relay stored a tombstone and the row is one
    bool file_kept;   // the file (or its moved copy) is still in the vault
    bool trashed;     // this pass sent it to the trash
  };
  const Case cases[] = {
      {"untouched", [](LaneDevice&) {}, true, false, true},
      {"edited without a new size or time",
       [](LaneDevice& d) {
         struct stat st {};
         ASSERT_EQ(::lstat(d.abs("assets/cat.png").c_str(), &st), 0);
         std::string edited = d.read("assets/cat.png");
         // Flips bits in one byte past the eight-byte PNG signature, so the length stays the same.
         // With the old modification time put back below, size and time both say "unchanged" and
         // the difference shows in the content alone.
         edited[20] = static_cast<char>(edited[20] ^ 0x55);
         d.put("assets/cat.png", edited);
         const timespec times[2] = {st.st_mtim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, d.abs("assets/cat.png").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       false, true, false},
      {"still named by a note", [](LaneDevice& d) { d.put("notes/pets.md", "My cat: ![[cat.png]]\n"); }, false, true,
       false},
      {"moved away since", [](LaneDevice& d) { fs::rename(d.abs("assets/cat.png"), d.abs("assets/kitten.png")); },
       false, true, false},
      {"already deleted here", [](LaneDevice& d) { fs::remove(d.abs("assets/cat.png")); }, true, false, false},
  };
  std::uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own account and vault, so the single record expected at the end cannot
    // come from an earlier case.
    const SharedVault vault = vault_of(++fill);
    auto d = device(vault, 1);
    d->put("assets/cat.png", picture(700, fill));
    ASSERT_OK(d->pass());
    const sync::AssetId asset = d->row_at("assets/cat.png").asset;
    // The intent names both the path and the asset id, and is recorded after the bytes were
    // published. Whatever after_intent does next is what the pass has to notice.
    ASSERT_OK(sync::record_asset_intent(d->db, d->vault, "assets/cat.png", asset));
    c.after_intent(*d);

    ASSERT_OK(d->pass());
    // The intent is used up in every case, also when the file is kept, so it cannot delete the
    // file in some later pass.
    EXPECT_TRUE(sync::asset_intents(d->db, d->vault).value().empty());
    const auto rows = d->rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].register_half);
    EXPECT_EQ(rows[0].register_half->tombstone, c.tombstone);
    EXPECT_EQ(rows[0].local.has_value(), c.file_kept);
    EXPECT_EQ(d->exists("assets/cat.png") || d->exists("assets/kitten.png"), c.file_kept);
    // A file that was already gone still leads to a tombstone, but there is nothing to move to the
    // trash.
    EXPECT_EQ(d->trashed, c.trashed ? std::vector<std::string>{"assets/cat.png"} : std::vector<std::string>{});
    const auto served = records(*d);
    ASSERT_EQ(served.size(), 1u);
    // The register holds one record per asset, so a tombstone takes the place of the published
    // entry. The row must carry the very revision the relay serves.
    EXPECT_EQ(served[0].revision, rows[0].register_half->revision);
  }
}

TEST_F(AssetLaneTest, AStoredTombstoneDropsTheUploadSession) {
  a_->put("assets/cat.png", picture(700, 5));
  ASSERT_OK(a_->pass());
  const AssetRow row = a_->row_at("assets/cat.png");
  // A session left by an interrupted upload of the same asset.
  auto staged = a_->db.write(a_->vault, [&](sqlite::Connection& conn) -> Result<void> {
    // The asset id is the column that matters, since the session is looked up by it. The rest is
    // filler.
    return conn.exec("INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, total_len, "
                     "plain_hash) VALUES (x'" + hex_of(row.asset) + "', 1, 1, 't', zeroblob(24), zeroblob(32), 1, "
                     "zeroblob(32))");
  });
  ASSERT_OK(staged);
  ASSERT_OK(sync::record_asset_intent(a_->db, a_->vault, "assets/cat.png", row.asset));
  ASSERT_OK(a_->pass());
  // value() throws if the lookup itself failed, so this passes when the store was read and holds
  // no session.
  EXPECT_EQ(sync::asset_session(a_->db, a_->vault, row.asset).value(), std::nullopt);
  EXPECT_TRUE(a_->row_at("assets/cat.png").register_half->tombstone);
}

TEST_F(AssetLaneTest, AnOwnEntryWithoutBytesWhoseFileIsGoneIsWithdrawnOnlyWhenAllowed) {
  a_->put("assets/cat.png", picture(600, 6));
  // No time for transfers: the entry is registered, its bytes never sent.
  a_->round.limit = std::chrono::seconds(0);
  ASSERT_OK(a_->pass());
  // Gives the later passes their normal time again, so what they do with the entry is not a matter
  // of a spent budget.
  a_->round.limit = sync::kRoundLimit;
  ASSERT_TRUE(a_->row_at("assets/cat.png").register_half);
  ASSERT_FALSE(a_->row_at("assets/cat.png").materialised);
  fs::remove(a_->abs("assets/cat.png"));

  tovel::testing::LogCapture log;
  // This is the state after a page that was full or could not be applied. The entry must then
  // stay, although its file is gone.
  ASSERT_OK(a_->pass(false));
  EXPECT_FALSE(a_->row_at("assets/cat.png").register_half->tombstone);
  ASSERT_OK(a_->pass(true));
  EXPECT_TRUE(a_->row_at("assets/cat.png").register_half->tombstone);
  EXPECT_EQ(log.count("withdrawing this device's own register entry: its bytes are published nowhere and its file is "
                      "gone, so the entry names no asset"),
            1u);
  // Withdrawing rewrites the entry as a tombstone and does not remove it, so the relay still
  // serves one record.
  ASSERT_EQ(records(*b_).size(), 1u);
}

TEST_F(AssetLaneTest, AnUploadLegThatSpendsTheBudgetStopsTheFetchLegAtItsFirstAsset) {
  const std::string dog = picture(2'000, 7);
  b_->put("assets/dog.png", dog);
  ASSERT_OK(b_->pass());
  // Two pictures whose sealed bytes together pass the 32 MiB budget.
  a_->put("assets/big1.png", picture(17 << 20, 8));
  a_->put("assets/big2.png", picture(17 << 20, 9));
  tovel::testing::LogCapture log;
  // The page brings in the row for dog.png, then the uploads run before the fetches. Two pictures
  // of 17 MiB make 34 MiB, over the 32 MiB budget, so nothing is left when the fetch leg reaches
  // its first asset. It stores that asset as the cursor and stops.
  ASSERT_OK(a_->leg());
  const sync::AssetId dog_id = a_->row_at("assets/dog.png").asset;
  EXPECT_EQ(sync::asset_fetch_from(a_->db, a_->vault).value(), dog_id);
  EXPECT_FALSE(a_->exists("assets/dog.png"));
  EXPECT_EQ(log.count("asset fetch leg hit its round budget"), 1u);

  // A new leg has a new budget: the fetch picks up at the stored cursor, and finishing clears it.
  ASSERT_OK(a_->leg());
  EXPECT_EQ(a_->read("assets/dog.png"), dog);
  EXPECT_EQ(sync::asset_fetch_from(a_->db, a_->vault).value(), std::nullopt);
  for (const char* path : {"assets/big1.png", "assets/big2.png"}) {
    const AssetRow row = a_->row_at(path);
    ASSERT_TRUE(row.register_half && row.materialised) << path;
  }
}

TEST_F(AssetLaneTest, AFetchThatYieldsResumesWithItsAssetAndSkipsSmallerIdsUntilTheLegFinishes) {
  // With parts this small a 10,000-byte picture needs several of them, so progress is reported
  // while a transfer is still under way.
  relay_.control("POST", "/control/asset-part-size", {{"bytes", 3'000}});
  const std::string one = picture(10'000, 10), two = picture(10'000, 11), three = picture(10'000, 12);
  a_->put("assets/one.png", one);
  a_->put("assets/two.png", two);
  ASSERT_OK(a_->pass());
  ASSERT_OK(b_->take_page());
  auto rows = b_->rows();
  ASSERT_EQ(rows.size(), 2u);
  const AssetRow hi = rows[1];  // in asset id order
  // The round runs out of time once the larger id's bytes have begun to arrive.
  bool spent = false;
  b_->progress = [&](sync::AssetProgressReport report) {
    // The spent flag makes this fire once. The callback stays set for the later legs, and moving
    // the clock again there would cut them short too.
    if (!spent && report.path == hi.path && report.transferred_bytes > 0 && report.transferred_bytes < report.total_bytes) {
      spent = true;
      b_->clock.advance(sync::kRoundLimit);
    }
  };
  ASSERT_OK(b_->pass());
  ASSERT_TRUE(spent);
  // The cursor names the interrupted asset itself and not the one after it, since its bytes have
  // not fully arrived. The smaller id was fetched first and is in place.
  EXPECT_EQ(sync::asset_fetch_from(b_->db, b_->vault).value(), hi.asset);
  EXPECT_TRUE(b_->exists(rows[0].path));
  EXPECT_FALSE(b_->exists(hi.path));

  a_->put("assets/three.png", three);
  ASSERT_OK(a_->pass());
  const sync::AssetId three_id = a_->row_at("assets/three.png").asset;
  // The rest of the test depends on this order: with an id above the cursor, the new picture would
  // be fetched in the same leg and no skipping would be seen.
  ASSERT_LT(three_id, hi.asset) << "the seeded identities put the new picture below the cursor";
  // The leg starts at the cursor, so it finishes the interrupted picture and passes over the
  // smaller id of three.png. Reaching the end clears the cursor, and the next leg starts from the
  // smallest id again.
  ASSERT_OK(b_->leg());
  EXPECT_EQ(b_->read(hi.path), hi.path == "assets/one.png" ? one : two);
  EXPECT_FALSE(b_->exists("assets/three.png"));
  EXPECT_EQ(sync::asset_fetch_from(b_->db, b_->vault).value(), std::nullopt);
  ASSERT_OK(b_->leg());
  EXPECT_EQ(b_->read("assets/three.png"), three);
}

TEST_F(AssetLaneTest, FetchedBytesThatAreNotTheRegisteredOnesFailOnlyTheirAsset) {
  // Each fetched asset is checked and written while the next one downloads, and the written files
  // are synced a few at a time meanwhile: a mismatch found for the first, a middle or the last
  // asset of the leg fails that asset alone, the others land.
  constexpr int kPictures = 10;
  // These are positions in asset id order, the order of rows(), and not picture numbers: rows[4]
  // need not be p4.png. That is why the expected bytes are looked up by path.
  for (std::size_t bad : {0u, 4u, 9u}) {
    SCOPED_TRACE("mismatched asset " + std::to_string(bad));
    const SharedVault shared = vault_of(static_cast<std::uint8_t>(0x50 + bad));
    auto a = device(shared, 1);
    auto b = device(shared, 2);
    std::map<std::string, std::string> bytes;
    for (int i = 0; i < kPictures; ++i) {
      const std::string path = "assets/p" + std::to_string(i) + ".png";
      bytes[path] = picture(4'000, static_cast<std::uint8_t>(13 + i));
      a->put(path, bytes[path]);
    }
    ASSERT_OK(a->pass());
    ASSERT_OK(b->take_page());
    const auto rows = b->rows();
    ASSERT_EQ(rows.size(), std::size_t{kPictures});
    // The entry this device holds for that asset names other bytes than the relay serves.
    auto tampered = b->db.write(b->vault, [&](sqlite::Connection& conn) -> Result<void> {
      // Changes the hash in this device's row after the page was taken in. The test then calls
      // pass() and not leg(), so no new poll comes between the change and the fetch.
      return conn.exec("UPDATE sync_assets SET reg_hash = zeroblob(32) WHERE asset = x'" + hex_of(rows[bad].asset) + "'");
    });
    ASSERT_OK(tampered);
    ASSERT_OK(b->pass());
    const auto after = b->rows();
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i == bad) {
        EXPECT_EQ(after[i].cause, sync::AssetCause::TransferFailed);
        EXPECT_FALSE(after[i].materialised);
        EXPECT_FALSE(b->exists(rows[i].path));
      } else {
        EXPECT_FALSE(after[i].cause) << rows[i].path;
        EXPECT_TRUE(after[i].materialised) << rows[i].path;
        EXPECT_EQ(b->read(rows[i].path), bytes[rows[i].path]);
      }
    }
    // A mismatch does not hold the leg at that asset: it runs to its end and clears the cursor.
    EXPECT_EQ(sync::asset_fetch_from(b->db, b->vault).value(), std::nullopt);
  }
}

TEST_F(AssetLaneTest, AFetchLegOfMoreFilesThanOneBatchHoldsLandsThemAll) {
  // More files than one batch makes durable at a time: the leg flushes a batch while the writer
  // still holds later assets, and every one of them lands whole and recorded.
  constexpr int kPictures = 70;
  for (int i = 0; i < kPictures; ++i) {
    a_->put("assets/n" + std::to_string(i) + ".png", picture(2'000, static_cast<std::uint8_t>(i)));
  }
  ASSERT_OK(a_->pass());
  ASSERT_OK(b_->take_page());
  ASSERT_OK(b_->pass());
  const auto rows = b_->rows();
  ASSERT_EQ(rows.size(), std::size_t{kPictures});
  for (const AssetRow& row : rows) {
    // Being marked as materialised is not enough; the revision recorded for the file must be the
    // one registered.
    EXPECT_TRUE(row.materialised && row.register_half && *row.materialised == row.register_half->revision) << row.path;
    EXPECT_EQ(b_->read(row.path), a_->read(row.path)) << row.path;
  }
  // Files with this prefix are leftovers of writing, so finding one means a fetched file was not
  // moved to its final name or cleaned up.
  for (const auto& e : fs::directory_iterator(b_->abs("assets"))) {
    EXPECT_FALSE(e.path().filename().native().starts_with(".tovel-write-")) << e.path();
  }
}

TEST_F(AssetLaneTest, AFetchedFileThatCannotBeWrittenEndsThePassAndLeavesNothingRecordedOrBehind) {
  a_->put("assets/one.png", picture(4'000, 21));
  a_->put("blocked/two.png", picture(4'000, 22));
  a_->put("assets/three.png", picture(4'000, 23));
  ASSERT_OK(a_->pass());
  ASSERT_OK(b_->take_page());
  // A plain file where the second picture's folder should be: its write fails, whatever the order.
  b_->put("blocked", "not a folder");
  const auto failed = b_->pass();
  // A local write failure ends the whole pass with an I/O error, where a hash mismatch fails just
  // its own asset.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().find_io_error() != nullptr) << failed.error().message();
  // This holds for all three rows, also those of pictures whose own folder could be written.
  for (const AssetRow& row : b_->rows()) EXPECT_FALSE(row.materialised) << row.path << " recorded by a failed leg";
  // Whether the folder exists depends on how far the leg got before the failure, which follows
  // from the asset id order.
  if (fs::exists(b_->abs("assets"))) {
    for (const auto& e : fs::directory_iterator(b_->abs("assets"))) {
      EXPECT_FALSE(e.path().filename().native().starts_with(".tovel-write-")) << e.path();
    }
  }

  fs::remove(b_->abs("blocked"));
  // The rows from the earlier page are still stored, so once the obstacle is gone the lane can
  // fetch all three pictures without another poll.
  ASSERT_OK(b_->pass());
  for (const char* path : {"assets/one.png", "blocked/two.png", "assets/three.png"}) {
    EXPECT_EQ(b_->read(path), a_->read(path)) << path;
    EXPECT_TRUE(b_->row_at(path).materialised) << path;
  }
}

}  // namespace
}  // namespace tovel::sync_testing
