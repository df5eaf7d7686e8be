// Each attachment's sync state: the classification and the owed state as tables of rows, the
// report's order and totals over a real sync store, and the totals the scheduler keeps.
#include "features/sync/asset_status/asset_status.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/lane/row_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetRow;
using sync::AssetState;
using sync::OwedState;

constexpr sync::ActorId kMe = 7;
constexpr sync::ActorId kPeer = 9;

// A row whose register, when it has one, names committed bytes.
AssetRow row(std::optional<std::string> reg, std::optional<std::string> local, sync::AssetRevision revision = {3, kPeer},
             std::uint8_t id = 1) {
  AssetRow r = asset_row(std::move(reg), std::move(local), revision, id);
  if (r.register_half) r.register_half->blob = blob_ref(3);
  return r;
}

sync::OwedContext context_for(const std::vector<AssetRow>& rows) {
  sync::OwedContext c;
  c.device_actor = kMe;
  for (const AssetRow& r : rows) c.live_by_path.emplace(r.path, r.asset);
  return c;
}

TEST(AssetStatus, ClassificationAndOwedStateOfOneRow) {
  struct Case {
    const char* name;
    AssetRow row;
    bool in_flight;
    AssetState state;
    OwedState owed;
    bool restorable;
    bool deletable;
    bool held;
    std::uint64_t size;
  };
  const auto materialised = [](AssetRow& r) { r.materialised = r.register_half->revision; };
  const Case cases[] = {
      {"too large, whatever else holds",
       with(row("big", std::nullopt),
            [](AssetRow& r) {
              r.cause = sync::AssetCause::TooLarge;
              r.local = sync::LocalHalf{30 << 20, 1, hash_of("other")};
            }),
       true, AssetState::LocalOnly, OwedState::Nothing, false, true, false, 3},
      {"edited after its upload", with(row("one", "two", {3, kMe}), materialised), false, AssetState::Loaded,
       OwedState::OwedUp, false, true, false, 3},
      {"holding its predecessor",
       with(row("newer", "older!"),
            [](AssetRow& r) {
              r.held_hash = hash_of("older!");
              r.materialised = sync::AssetRevision{2, kPeer};
            }),
       false, AssetState::Loaded, OwedState::OwedDown, false, true, true, 6},
      {"removed after it was written", with(row("one", std::nullopt), materialised), false, AssetState::Removed,
       OwedState::Nothing, true, true, false, 3},
      {"never written here", row("one", std::nullopt), false, AssetState::Pending, OwedState::OwedDown, false, true,
       false, 3},
      {"arriving now", row("one", std::nullopt), true, AssetState::Transferring, OwedState::OwedDown, false, true, false,
       3},
      {"tombstone without bytes", with(row("one", std::nullopt), [](AssetRow& r) { r.register_half->tombstone = true; }),
       false, AssetState::Missing, OwedState::Nothing, false, false, false, 3},
      {"failed fetch", with(row("one", std::nullopt), [](AssetRow& r) { r.cause = sync::AssetCause::TransferFailed; }),
       false, AssetState::Failed, OwedState::OwedDown, true, true, false, 3},
      {"refused publish of a new file",
       with(row(std::nullopt, "fresh"), [](AssetRow& r) { r.cause = sync::AssetCause::Quota; }), false,
       AssetState::Failed, OwedState::OwedUp, false, true, false, 5},
      {"current here", with(row("one", "one"), materialised), false, AssetState::Loaded, OwedState::Nothing, false, true,
       false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwedState owed = sync::asset_owed_state(context_for({c.row}), c.row);
    EXPECT_EQ(owed, c.owed);
    const sync::AssetStatus s = sync::classify_asset_status(c.row, c.in_flight, owed);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.restorable, c.restorable);
    EXPECT_EQ(s.deletable, c.deletable);
    EXPECT_EQ(s.held, c.held);
    EXPECT_EQ(s.size_bytes, c.size);
    EXPECT_EQ(s.owed_up, c.owed == OwedState::OwedUp);
    EXPECT_EQ(s.bytes_local, c.row.local.has_value());
  }
}

TEST(AssetStatus, OnlyThePathsOwnerIsOwedDownAndAnIntentOwesNothing) {
  const AssetRow owner = row("one", std::nullopt, {5, kPeer}, 1);
  const AssetRow loser = row("two", std::nullopt, {4, kPeer}, 2);
  sync::OwedContext c = context_for({owner});
  EXPECT_EQ(sync::asset_owed_state(c, owner), OwedState::OwedDown);
  EXPECT_EQ(sync::asset_owed_state(c, loser), OwedState::Nothing);
  c.intent_assets.insert(owner.asset);
  EXPECT_EQ(sync::asset_owed_state(c, owner), OwedState::Nothing);
  // A finished upload whose commit is still owed, its file gone.
  AssetRow own = row("one", std::nullopt, {6, kMe}, 3);
  own.register_half->blob.reset();
  EXPECT_EQ(sync::asset_owed_state(c, own), OwedState::Nothing);
  c.covered_assets.insert(own.asset);
  EXPECT_EQ(sync::asset_owed_state(c, own), OwedState::OwedUp);
}

TEST(AssetStatus, JsonKeysInTheirOrder) {
  AssetRow r = row("one", "one");
  r.asset = sync::AssetId{0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const Json json = sync::asset_status_json(sync::classify_asset_status(r, false, OwedState::Nothing));
  EXPECT_EQ(json.dump(),
            R"({"path":"assets/a.png","asset_id":"ab000000000000000000000000000001","state":"loaded","cause":null,)"
            R"("size_bytes":3,"cap_bytes":26214400,"restorable":false,"deletable":true,"owed_up":false,)"
            R"("bytes_local":true,"held":false})");
  r.cause = sync::AssetCause::PathTooLong;
  EXPECT_EQ(sync::asset_status_json(sync::classify_asset_status(r, false, OwedState::Nothing))["cause"], "path-too-long");
}

class AssetStatusStoreTest : public ::testing::Test {
 protected:
  void store(const AssetRow& r) {
    auto stored = sync::put_asset_row(db_, vault_, r);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  sync::AssetStatusReport collect(std::optional<sync::ActorId> actor) {
    auto report = sync::collect_asset_statuses(db_, state_, vault_, actor);
    EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().message());
    return report ? *report : sync::AssetStatusReport{};
  }

  tovel::testing::TempDir dir_{"tovel-asset-status"};
  std::shared_ptr<ExhaustionState> exhaustion_ = std::make_shared<ExhaustionState>();
  sync::SyncDb db_{dir_.path(), exhaustion_, false};
  sync::SyncState state_;
  std::string vault_ = "vault-s";
};

TEST_F(AssetStatusStoreTest, RowsOfOnePathListTheClaimantsAndTheHigherRevisionFirst) {
  const AssetRow tombstone =
      with(row("old", std::nullopt, {9, kPeer}, 1), [](AssetRow& r) { r.register_half->tombstone = true; });
  const AssetRow lower = row("one", std::nullopt, {2, kPeer}, 2);
  const AssetRow higher = row("two", std::nullopt, {4, kPeer}, 3);
  const AssetRow elsewhere = with(row("three", std::nullopt, {1, kPeer}, 4), [](AssetRow& r) { r.path = "assets/0.png"; });
  for (const AssetRow& r : {tombstone, lower, higher, elsewhere}) store(r);
  const auto report = collect(kMe);
  ASSERT_EQ(report.statuses.size(), 4u);
  EXPECT_EQ(report.statuses[0].asset, elsewhere.asset);
  EXPECT_EQ(report.statuses[1].asset, higher.asset);
  EXPECT_EQ(report.statuses[2].asset, lower.asset);
  EXPECT_EQ(report.statuses[3].asset, tombstone.asset);
  EXPECT_EQ(report.totals, (sync::AssetTotals{.total = 4, .missing = 1, .pending = 3}));
}

TEST_F(AssetStatusStoreTest, WithoutTheActorNothingIsOwedAndOnlyHoldingRowsCountAsPending) {
  store(with(row("one", "two", {3, kMe}, 1), [](AssetRow& r) { r.materialised = r.register_half->revision; }));
  store(with(row("newer", "older", {3, kPeer}, 2), [](AssetRow& r) {
    r.path = r.register_half->reg_path = "assets/b.png";
    r.held_hash = hash_of("older");
  }));
  const auto known = collect(kMe);
  EXPECT_TRUE(known.statuses[0].owed_up);
  EXPECT_EQ(known.totals, (sync::AssetTotals{.total = 2, .pending = 2}));
  const auto unknown = collect(std::nullopt);
  for (const auto& s : unknown.statuses) EXPECT_FALSE(s.owed_up) << s.path;
  EXPECT_EQ(unknown.statuses[0].state, AssetState::Loaded);
  EXPECT_EQ(unknown.totals, (sync::AssetTotals{.total = 2, .loaded = 1, .pending = 1}));
}

TEST_F(AssetStatusStoreTest, TotalsAreLoggedTheFirstTimeAndWhenTheyChange) {
  sync::AssetTotalsMap totals;
  tovel::testing::LogCapture log;
  sync::refresh_asset_totals(totals, db_, state_, vault_, kMe);
  const auto first = log.matching("asset totals changed");
  ASSERT_EQ(first.size(), 1u);
  for (const char* field : {"total=0", "loaded=0", "pending=0", "transferring=0", "failed=0", "missing=0", "removed=0",
                            "local_only=0"}) {
    EXPECT_NE(first[0].find(field), std::string::npos) << field << " in " << first[0];
  }
  sync::refresh_asset_totals(totals, db_, state_, vault_, kMe);
  EXPECT_EQ(log.count("asset totals changed"), 1u);
  store(row("one", std::nullopt));
  sync::refresh_asset_totals(totals, db_, state_, vault_, kMe);
  EXPECT_EQ(log.count("asset totals changed"), 2u);
  EXPECT_EQ(totals.lock_ignoring_poison()->at(vault_), (sync::AssetTotals{.total = 1, .pending = 1}));
}

}  // namespace
}  // namespace tovel::sync_testing
