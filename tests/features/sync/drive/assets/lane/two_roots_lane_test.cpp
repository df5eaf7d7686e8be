// Two data roots of one account, each round being the asset leg the round plays: pictures and a
// recording added on either side reach the other byte for byte, a delete-everywhere on one sends
// the file to the trash on both, and a recording too large to travel stays where it was made.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/db/asset_records.hpp"
#include "lane_device.hpp"

namespace tovel::sync_testing {
namespace {

// Fills the key with steps of three, wrapping at 256: counting(5) begins 5, 8, 11 and
// counting(0x80) begins 128, 131. The two keys of the vault thus differ in every position.
Key counting(std::uint8_t first) {
  Key out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + 3 * i);
  return out;
}

// Bytes start with the Ogg magic and follow a formula from index 4 on, so with seed 4 the fifth
// byte is 4 * 29 + 0 + 4 = 120. The i >> 11 term shifts the pattern every 2048 bytes, so blocks
// swapped or repeated in transit would show up in the comparison. An n below 4 still yields the
// four magic bytes.
std::string recording(std::size_t n, std::uint8_t seed) {
  std::string out = "OggS";
  out.reserve(n);
  for (std::size_t i = out.size(); i < n; ++i) out += static_cast<char>((i * 29 + (i >> 11) + seed) & 0xff);
  return out;
}

TEST(AssetLaneTwoRoots, AttachmentsConvergeAndADeleteEverywhereReachesBothTrashes) {
  tovel::testing::TempDir relay_dir{"tovel-lane-two-relay"};
  test_relay::TestRelay relay{relay_dir.path() / "relay.db"};
  SharedVault shared{relay.create_account("two@example.com").id, {}, counting(5), counting(0x80)};
  shared.sync_id.fill(0x6d);
  LaneDevice a(relay, shared, 1, 17);
  LaneDevice b(relay, shared, 2, 29);

  // Sizes and seeds all differ, so a file delivered under another's path fails the byte
  // comparison.
  const std::map<std::string, std::string> from_a = {{"assets/a1.png", picture(30'000, 1)},
                                                     {"assets/a2.png", picture(40'000, 2)},
                                                     {"assets/trip/a3.png", picture(50'000, 3)},
                                                     {"assets/voice/memo.ogg", recording(60'000, 4)}};
  const std::map<std::string, std::string> from_b = {{"assets/b1.png", picture(35'000, 5)},
                                                     {"assets/b2.png", picture(45'000, 6)}};
  for (const auto& [path, bytes] : from_a) a.put(path, bytes);
  for (const auto& [path, bytes] : from_b) b.put(path, bytes);
  // 30 << 20 is 31,457,280 bytes, enough for the row to end with the cause TooLarge.
  const std::string too_large = recording(30 << 20, 7);
  a.put("assets/voice/long.ogg", too_large);

  // The order matters: A goes first, before B has sent anything, so B's pictures can reach A only
  // in A's second leg. B needs one leg, which both fetches A's files and sends its own.
  ASSERT_OK(a.leg());
  ASSERT_OK(b.leg());
  ASSERT_OK(a.leg());

  for (LaneDevice* d : {&a, &b}) {
    for (const auto* files : {&from_a, &from_b}) {
      for (const auto& [path, bytes] : *files) EXPECT_EQ(d->read(path), bytes) << path << " on " << d->actor;
    }
    auto report = sync::collect_asset_statuses(d->db, d->state, d->vault, d->actor);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    std::size_t loaded = 0;
    for (const auto& s : report->statuses) {
      // This recording exists on A alone and is not Loaded there, so leaving it out gives both
      // devices the same count: four files from A plus two from B.
      if (s.path == "assets/voice/long.ogg") continue;
      EXPECT_EQ(s.state, sync::AssetState::Loaded) << s.path << " on " << d->actor;
      EXPECT_FALSE(s.owed_up) << s.path << " on " << d->actor;
      ++loaded;
    }
    EXPECT_EQ(loaded, 6u) << "on " << d->actor;
    EXPECT_EQ(report->totals.loaded, 6u) << "on " << d->actor;
  }
  const sync::AssetRow large = a.row_at("assets/voice/long.ogg");
  EXPECT_EQ(large.cause, sync::AssetCause::TooLarge);
  // The oversized file never gets a register half, so B has nothing to learn of and A counts it as
  // local only.
  EXPECT_FALSE(large.register_half);
  EXPECT_FALSE(b.exists("assets/voice/long.ogg"));
  auto a_report = sync::collect_asset_statuses(a.db, a.state, a.vault, a.actor);
  ASSERT_TRUE(a_report.has_value());
  EXPECT_EQ(a_report->totals.local_only, 1u);

  // A delete-everywhere recorded on B for one of A's pictures.
  const sync::AssetRow picked = b.row_at("assets/a2.png");
  // The intent names the asset id as well as the path, so the id is read from B's row first.
  // Recording it moves nothing yet; B's next leg trashes B's file and A's following leg trashes
  // A's.
  ASSERT_OK(sync::record_asset_intent(b.db, b.vault, "assets/a2.png", picked.asset));
  ASSERT_OK(b.leg());
  EXPECT_EQ(b.trashed, std::vector<std::string>{"assets/a2.png"});
  ASSERT_OK(a.leg());
  EXPECT_EQ(a.trashed, std::vector<std::string>{"assets/a2.png"});
  EXPECT_FALSE(a.exists("assets/a2.png"));
  const sync::AssetRow on_a = a.row_at("assets/a2.png");
  // The row outlives the file on A: its register half stays and carries the tombstone.
  ASSERT_TRUE(on_a.register_half);
  EXPECT_TRUE(on_a.register_half->tombstone);
  EXPECT_EQ(a.read("assets/a1.png"), from_a.at("assets/a1.png"));
}

}  // namespace
}  // namespace tovel::sync_testing
