// A crash in the middle of a pass loses the store writes the pass still held; the store is then as
// the disk last had it, while the relay keeps what it was sent and the vault keeps the files placed.
// Each case copies the store's file at a point of a pass, lets the pass run to its end, puts the
// copy back as the crash would have left it, and checks that the next legs complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/transfer.hpp"
#include "lane_device.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using sync::AssetRow;

bool settled(const AssetRow& row) {
  return row.register_half && row.register_half->blob && row.materialised &&
         *row.materialised == row.register_half->revision && !row.cause;
}

class AssetLaneCrashTest : public ::testing::Test {
 protected:
  SharedVault vault() {
    SharedVault v{relay_.create_account("crash@example.com").id, {}, counting(21), counting(0x70)};
    v.sync_id.fill(0x5a);
    return v;
  }
  fs::path store_of(LaneDevice& d) { return d.data_dir.path() / d.vault / "sync.db"; }
  // Copies the store's file when the transfer numbered `point` of the next pass has moved `bytes`.
  void snapshot_at(LaneDevice& d, std::uint32_t point, std::uint64_t bytes = 0) {
    taken_ = false;
    d.progress = [this, &d, point, bytes](sync::AssetProgressReport report) {
      if (taken_ || report.transferred_bytes != bytes || report.done != point) return;
      taken_ = true;
      fs::copy_file(store_of(d), copy_dir_.path() / "sync.db", fs::copy_options::overwrite_existing);
    };
  }
  // The store as the crash left it.
  void crash(LaneDevice& d) {
    ASSERT_TRUE(taken_);
    d.progress = {};
    ASSERT_OK(d.db.close_vault_connection(d.vault));
    fs::copy_file(copy_dir_.path() / "sync.db", store_of(d), fs::copy_options::overwrite_existing);
  }
  // Legs until every row is settled (at most `legs`); whether they all are.
  bool settle(LaneDevice& d, int legs) {
    for (int i = 0; i < legs; ++i) {
      const auto leg = d.leg();
      EXPECT_TRUE(leg.has_value()) << leg.error().message();
      const auto rows = d.rows();
      if (!rows.empty() && std::all_of(rows.begin(), rows.end(), settled)) return true;
    }
    return false;
  }

  tovel::testing::TempDir relay_dir_{"tovel-lane-crash-relay"};
  tovel::testing::TempDir copy_dir_{"tovel-lane-crash-copy"};
  test_relay::TestRelay relay_{relay_dir_.path() / "relay.db"};
  SharedVault shared_ = vault();
  std::unique_ptr<LaneDevice> a_ = std::make_unique<LaneDevice>(relay_, shared_, 1, 101);
  std::unique_ptr<LaneDevice> b_ = std::make_unique<LaneDevice>(relay_, shared_, 2, 202);
  bool taken_ = false;
};

TEST_F(AssetLaneCrashTest, AnUploadLegCutShortByACrashIsCompletedByTheNextLegs) {
  // Three pictures of four parts each (the last one short): the held writes go to the store once
  // the leg has sent eight parts' worth, that is after the third picture's second part.
  const std::vector<std::string> names = {"assets/a.png", "assets/b.png", "assets/c.png"};
  constexpr std::uint64_t kPart = sync::kAssetPartSize;
  struct Case {
    const char* name;
    std::uint32_t point;     // the transfer during which the crash's store was taken
    std::uint64_t moved;     // its bytes moved by then
    std::size_t published;   // rows that store records as published
    std::size_t sessions;    // upload sessions it holds
    std::uint64_t sent;      // what the one session records as sent, when there is one
  };
  const Case cases[] = {
      {"before any upload write", 0, 0, 0, 0, 0},
      {"after the span's write, mid-upload", 2, 3 * kPart, 2, 1, 2 * kPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_ = std::make_unique<LaneDevice>(relay_, shared_, 1, 101 + c.point);
    b_ = std::make_unique<LaneDevice>(relay_, shared_, 2, 202 + c.point);
    shared_.sync_id.fill(static_cast<std::uint8_t>(0x60 + c.point));
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < names.size(); ++i) {
      bytes.push_back(picture(3 << 20, static_cast<std::uint8_t>(40 + i + c.point)));
      a_->put(names[i], bytes.back());
    }
    snapshot_at(*a_, c.point, c.moved);
    ASSERT_OK(a_->pass());
    crash(*a_);

    std::size_t published = 0, sessions = 0;
    for (const AssetRow& row : a_->rows()) {
      published += row.materialised.has_value();
      auto session = sync::asset_session(a_->db, a_->vault, row.asset);
      ASSERT_OK(session);
      if (!*session) continue;
      ++sessions;
      EXPECT_EQ((*session)->sent, c.sent);
      EXPECT_FALSE((*session)->covered);
    }
    EXPECT_EQ(published, c.published);
    EXPECT_EQ(sessions, c.sessions);

    // The lane alone first, so the upload resumes from what the store recorded; then whole legs.
    ASSERT_OK(a_->pass());
    EXPECT_TRUE(settle(*a_, 3)) << "every picture published after the crash";
    ASSERT_TRUE(settle(*b_, 3)) << "the other device fetches them all";
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(b_->read(names[i]), bytes[i]) << names[i];
  }
}

TEST_F(AssetLaneCrashTest, FetchedFilesAreWholeAfterACrashAndTheNextLegsKeepThem) {
  const std::vector<std::string> names = {"assets/one.png", "assets/two.png", "assets/three.png"};
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bytes.push_back(picture(1'500'000, static_cast<std::uint8_t>(70 + i)));
    a_->put(names[i], bytes.back());
  }
  ASSERT_OK(a_->pass());
  ASSERT_OK(b_->take_page());
  // The store as it stood before any fetched file was recorded; the pass then places all three.
  snapshot_at(*b_, 0);
  ASSERT_OK(b_->pass());
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(b_->read(names[i]), bytes[i]);
  crash(*b_);
  for (const AssetRow& row : b_->rows()) EXPECT_FALSE(row.materialised) << row.path << " was recorded before the crash";

  for (int leg = 0; leg < 2; ++leg) ASSERT_OK(b_->leg());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(b_->read(names[i]), bytes[i]) << names[i];
    const AssetRow row = b_->row_at(names[i]);
    ASSERT_TRUE(row.local && row.local->hash && row.register_half) << names[i];
    EXPECT_EQ(*row.local->hash, row.register_half->reg_hash) << names[i] << ": the bytes there are the registered ones";
    EXPECT_FALSE(row.cause) << names[i];
  }
  for (const auto& e : fs::directory_iterator(b_->abs("assets"))) {
    EXPECT_FALSE(e.path().filename().native().starts_with(".tovel-write-")) << e.path();
  }
}

}  // namespace
}  // namespace tovel::sync_testing
