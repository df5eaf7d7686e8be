// A page's lineage on the relay as a device that never synced it reads it: the snapshot another
// device put there, fetched through the targeted exchange, opened and seeded; and the refusals for
// snapshots that do not open or are not text, for a relay that holds none, and for files that are
// not text.
#include <gtest/gtest.h>

#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/run/ingest_rig.hpp"

namespace tovel::sync {
namespace {

using ingest_test::Device;
using ingest_test::kLocal;
using ingest_test::Peer;

struct Lineage : ::testing::Test {
  testing::TempDir dir{"tovel-lineage"};
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  Device b;
  Peer a{relay, account, b.clock};
  PageId page{};

  void SetUp() override {
    b.sit_at(relay, account);
    page = b.page_for("notes/x.md");
  }
  Result<RelayPageLineage> fetch() {
    RoundClock meter(b.clock);
    const auto capability = sync_protocol::derive_write_capability(b.context->generation_key);
    RelayVaultContext context(**b.seat->shared.lock(), meter, capability.view(), std::nullopt);
    return fetch_relay_page_lineage(context, ingest_test::synced_vault(), page, b.fetch);
  }
  PageState state() {
    auto s = restore_page_state(b.sync, kLocal, ingest_test::synced_vault(), page, 7, b.context->generation_key);
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(*s);
  }
};

TEST_F(Lineage, TheOtherDevicesSnapshotSeedsThePage) {
  a.push(page, {Peer::frame(page, 1), Peer::frame(page, 2)}, "# Plan\n\n- milk\n");
  const auto tally_before = transient_buffer_bytes().load();
  {
    auto lineage = fetch();
    ASSERT_TRUE(lineage) << lineage.error().message();
    ASSERT_TRUE(lineage->snapshot);
    EXPECT_TRUE(lineage->relay_has_changes);
    EXPECT_EQ(transient_buffer_bytes().load(), tally_before + 2 * lineage->snapshot->bytes.size())
        << "held snapshot bytes count twice in the blob tally";
    auto snapshot = require_relay_page_lineage(*lineage, "notes/x.md");
    ASSERT_TRUE(snapshot);
    PageState s = state();
    ASSERT_TRUE(seed_page_baseline_from_snapshot(b.sync, kLocal, s, b.context->generation_key, *snapshot));
  }
  EXPECT_EQ(transient_buffer_bytes().load(), tally_before);
  EXPECT_EQ(b.seed_text(page), "# Plan\n\n- milk\n");
}

TEST_F(Lineage, ARelayWithoutASnapshotSaysWhetherItHoldsChanges) {
  auto empty = fetch();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(empty->snapshot);
  EXPECT_FALSE(empty->relay_has_changes);
  auto refused = require_relay_page_lineage(*empty, "notes/x.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: cannot adopt notes/x.md: the relay holds no lineage for this page");

  a.push(page, {Peer::frame(page, 1)}, std::nullopt);
  auto frames_only = fetch();
  ASSERT_TRUE(frames_only);
  EXPECT_FALSE(frames_only->snapshot);
  EXPECT_TRUE(frames_only->relay_has_changes);
}

TEST_F(Lineage, SnapshotsThatCannotSeedStoreNothing) {
  struct Case {
    std::string name;
    std::uint8_t key;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sealed under another generation key", 0x44, "# Plan\n", "sync error: relay served an unreadable page snapshot"},
      {"text that is not utf-8", 0x33, "# Plan\n\xc3(\n",
       "sync error: page snapshot is not utf-8: invalid utf-8 sequence at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.push(page, {}, c.text, c.key);
    auto lineage = fetch();
    ASSERT_TRUE(lineage) << lineage.error().message();
    ASSERT_TRUE(lineage->snapshot);
    PageState s = state();
    auto seeded = seed_page_baseline_from_snapshot(b.sync, kLocal, s, b.context->generation_key, *lineage->snapshot);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error().message(), c.message);
    EXPECT_FALSE(b.mapping(page));
  }
}

TEST(PageText, OnlyUtf8IsPageText) {
  auto text = require_utf8_page_text("# Plan\n\n- milk\n", "notes/x.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# Plan\n\n- milk\n");
  auto refused = require_utf8_page_text("ok\xff", "notes/x.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: page file notes/x.md is not utf-8: invalid utf-8 sequence at byte 2");
}

}  // namespace
}  // namespace tovel::sync

namespace tovel::sync {
namespace {

// A seed worked out ahead is the seed the page's own turn makes: the same engine state and the
// same stored baseline; it is refused for a state that is not blank, and none comes of a snapshot
// that cannot seed, which then fails in its turn as it always did.
TEST_F(Lineage, ASeedWorkedOutAheadIsTheSeedThePagesTurnMakes) {
  a.push(page, {}, "# Plan\n\n- milk\n- eggs\n\nmore text\n");
  auto lineage = fetch();
  ASSERT_TRUE(lineage) << lineage.error().message();
  ASSERT_TRUE(lineage->snapshot);
  const KeyView key = b.context->generation_key;

  PageState serial = state();
  ASSERT_TRUE(seed_page_baseline_from_snapshot(b.sync, kLocal, serial, key, *lineage->snapshot));
  const auto serial_baseline = b.sync.page_baseline(kLocal, page);
  ASSERT_TRUE(serial_baseline && *serial_baseline);

  // The stored rows taken away again, so that the page is blank to the next restore.
  ASSERT_TRUE(b.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
    return conn.exec("DELETE FROM sync_baselines");
  }));
  std::optional<SnapshotSeed> ahead = seed_snapshot_ahead(ingest_test::synced_vault(), page, 7, key, *lineage->snapshot);
  ASSERT_TRUE(ahead);
  PageState taken = state();
  ASSERT_TRUE(seed_fits(taken, *ahead));
  ASSERT_TRUE(seed_page_baseline_from_snapshot(b.sync, kLocal, taken, key, *lineage->snapshot, ahead));
  EXPECT_FALSE(ahead);
  EXPECT_TRUE(taken.engine.snapshot() == serial.engine.snapshot());
  EXPECT_EQ(b.sync.page_baseline(kLocal, page).value(), *serial_baseline);

  // A seeded engine is not blank, nor one of another actor, nor another page's state.
  auto again = seed_snapshot_ahead(ingest_test::synced_vault(), page, 7, key, *lineage->snapshot);
  ASSERT_TRUE(again);
  EXPECT_FALSE(seed_fits(taken, *again));
  auto other_actor = seed_snapshot_ahead(ingest_test::synced_vault(), page, 8, key, *lineage->snapshot);
  ASSERT_TRUE(other_actor);
  PageState blank = state();
  blank.engine = *sync_engine::Engine::create(sync_engine::ActorId{7});
  EXPECT_FALSE(seed_fits(blank, *other_actor));
  auto for_page = seed_snapshot_ahead(ingest_test::synced_vault(), page, 7, key, *lineage->snapshot);
  ASSERT_TRUE(for_page);
  EXPECT_TRUE(seed_fits(blank, *for_page));
  for_page->page = b.page_for("notes/y.md");
  EXPECT_FALSE(seed_fits(blank, *for_page));
  // The snapshot is sealed to its page: it opens as no other.
  EXPECT_FALSE(seed_snapshot_ahead(ingest_test::synced_vault(), b.page_for("notes/y.md"), 7, key, *lineage->snapshot));

  // A seed that does not fit leaves the page to its own turn, which fails as it always did: the
  // restored state holds the stored baseline's seed already.
  PageState held = state();
  ASSERT_FALSE(seed_fits(held, *again));
  auto refused = seed_page_baseline_from_snapshot(b.sync, kLocal, held, key, *lineage->snapshot, again);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(again);
  EXPECT_EQ(refused.error().message(), "sync error: page engine fault: a structural seed seq is used at most once");
}

TEST_F(Lineage, NoSeedIsWorkedOutAheadOfASnapshotThatCannotSeed) {
  const std::pair<std::uint8_t, std::string> cases[] = {{0x44, "# Plan\n"}, {0x33, "# Plan\n\xc3(\n"}};
  for (const auto& [sealing, text] : cases) {
    SCOPED_TRACE(int(sealing));
    a.push(page, {}, text, sealing);
    auto lineage = fetch();
    ASSERT_TRUE(lineage && lineage->snapshot);
    EXPECT_FALSE(seed_snapshot_ahead(ingest_test::synced_vault(), page, 7, b.context->generation_key,
                                     *lineage->snapshot));
  }
}

}  // namespace
}  // namespace tovel::sync
