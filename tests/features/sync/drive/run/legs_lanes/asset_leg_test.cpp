// The asset leg inside real rounds against the loopback relay: whether the lane may withdraw this
// device's own entries follows the round's register answer (none, a short page, a full page, one
// that failed to apply), paths the application kept or restored are noticed even when it then
// fails, and a lane failure ends the round only when it is round-scoped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/run/legs_lanes/lanes.hpp"
#include "../../assets/support.hpp"
#include "leg_spy.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "../two_devices.hpp"

namespace tovel::sync {
namespace {

constexpr ActorId kOtherDevice = 0x7777;
constexpr std::string_view kWithdrawn = "withdrawing this device's own register entry";
constexpr std::string_view kApplyFailed = "asset register apply failed; continuing with the rest";

using sync_testing::asset_id;
using sync_testing::register_of;
using sync_testing::sha_of;

sync_protocol::AssetEntry entry_of(std::string path, std::string_view bytes, bool tombstone = false) {
  sync_protocol::AssetEntry entry;
  entry.path = std::move(path);
  entry.hash = sha_of(bytes);
  entry.size = bytes.size();
  entry.tombstone = tombstone;
  return entry;
}

// A register record of another device, sealed under the round's key for the round's vault.
batch::AssetRecord sealed(const RoundContext& context, std::uint8_t asset, AssetRevision revision,
                          const sync_protocol::AssetEntry& entry) {
  batch::AssetRecord record;
  record.asset = asset_id(asset);
  record.revision = revision;
  record.nonce.fill(static_cast<std::uint8_t>(asset + revision.counter));
  record.ciphertext = sync_protocol::seal_asset(context.generation_key.view(), record.nonce,
                                                sync_protocol::AssetAadKind::Register, context.synced_vault,
                                                record.asset, revision.counter, revision.actor,
                                                sync_protocol::encode_asset_entry(entry));
  return record;
}

// `n` records that open under no key: the application drops them and succeeds.
batch::AssetResponse unreadable_page(std::size_t n) {
  batch::AssetResponse answer;
  for (std::size_t i = 0; i < n; ++i) {
    batch::AssetRecord record;
    record.asset = asset_id(static_cast<std::uint8_t>(0x80 + i % 64));
    record.revision = {i + 1, kOtherDevice};
    record.ciphertext.assign(40, static_cast<std::uint8_t>(i));
    answer.records.push_back(std::move(record));
  }
  return answer;
}

struct AssetLeg : ::testing::Test {
  two_devices::Devices devices;
  test::VaultRound& r = devices.first;
  test::LegSpy spy;
  std::vector<PageFailure> failures;  // what the asset leg left in the round

  void SetUp() override {
    r.in.legs = spy.legs(LegSlot::Asset);
    spy.after = [this](const RoundContext&, RoundState& round, const Result<LegFlow>&) { failures = round.page_failures; };
  }

  void put(std::string_view rel, std::string_view bytes) {
    const auto path = r.folder / std::string(rel);
    std::filesystem::create_directories(path.parent_path());
    testing::spit(path, std::string(bytes));
  }
  void store(const AssetRow& row) { ASSERT_TRUE(put_asset_row(r.sync, test::kLocal, row)); }
  // The file and a row whose halves both describe it, written by another device.
  void hold(std::uint8_t asset, const std::string& path, std::string_view bytes) {
    put(path, bytes);
    AssetRow row;
    row.asset = asset_id(asset);
    row.path = path;
    row.register_half = register_of(1, kOtherDevice, path, bytes);
    struct stat st {};
    ASSERT_EQ(::lstat((r.folder / path).c_str(), &st), 0);
    const auto mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    row.local = LocalHalf{bytes.size(), mtime_ms, sha_of(bytes)};
    row.materialised = AssetRevision{1, kOtherDevice};
    store(row);
  }
  // This device's own live entry whose bytes were never uploaded and whose file is gone: the lane
  // withdraws it once it knows no record still to come could explain it.
  void own_entry_without_bytes() {
    AssetRow row;
    row.asset = asset_id(0x55);
    row.path = "attachments/gone.png";
    row.register_half = register_of(1, devices.a.actor, row.path, "never uploaded");
    store(row);
  }
  bool has_row_at(std::string_view path) {
    auto rows = all_assets(r.sync, test::kLocal);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return false;
    return std::any_of(rows->begin(), rows->end(), [&](const AssetRow& row) { return row.path == path; });
  }
  std::size_t failures_named(std::string_view path) {
    return static_cast<std::size_t>(
        std::count_if(failures.begin(), failures.end(), [&](const PageFailure& f) { return f.path == path; }));
  }
};

TEST_F(AssetLeg, TheLaneMayWithdrawOnlyAfterAShortPageWasApplied) {
  struct Case {
    const char* name;
    std::optional<std::size_t> records;  // none: the round brought no asset answer
    bool withdrawn;
  };
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, false},
      {"256 records: more may follow", kAssetAnswerPage, false},
      {"255 records", kAssetAnswerPage - 1, true},
  };
  own_entry_without_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spy.before = [&](const RoundContext&, RoundState& round) {
      round.asset_answer = c.records ? std::optional(unreadable_page(*c.records)) : std::nullopt;
    };
    tovel::testing::LogCapture logs;
    devices.a.round();
    EXPECT_EQ(logs.count(kWithdrawn), c.withdrawn ? 1u : 0u);
    EXPECT_EQ(failures_named("assets"), 0u);
  }
}

TEST_F(AssetLeg, KeptAndRestoredPathsAreNoticedWhenTheApplicationThenFails) {
  // Asset 1 was edited here after another device's revision; that device's tombstone keeps it.
  hold(1, "attachments/edited.png", "registered");
  put("attachments/edited.png", "edited on disk");
  // Asset 3 this device deleted; another device's later live entry brings it back.
  AssetRow deleted;
  deleted.asset = asset_id(3);
  deleted.path = "attachments/back.png";
  deleted.register_half = register_of(1, devices.a.actor, deleted.path, "old", true);
  store(deleted);
  // Asset 9, the last in any order, moves under a folder name that is a file: the application fails there.
  hold(9, "attachments/b.png", "bee");
  put("blocked", "a file, not a folder");
  own_entry_without_bytes();
  put("attachments/new.png", "new bytes the lane scans");

  tovel::testing::LogCapture logs;
  spy.before = [&](const RoundContext& context, RoundState& round) {
    batch::AssetResponse answer;
    answer.records = {sealed(context, 1, {2, kOtherDevice}, entry_of("attachments/edited.png", "registered", true)),
                      sealed(context, 3, {2, kOtherDevice}, entry_of("attachments/back.png", "new")),
                      sealed(context, 9, {2, kOtherDevice}, entry_of("blocked/b.png", "bee"))};
    round.asset_answer = std::move(answer);
  };
  auto entered = r.enter();
  ASSERT_TRUE(entered) << entered.error().message();

  auto notices = r.state.notices(test::kLocal);
  ASSERT_TRUE(notices) << notices.error().message();
  EXPECT_EQ(*notices, (std::vector<SyncNotice>{{"attachments/edited.png", kAssetKeptNotice},
                                               {"attachments/back.png", kAssetRestoredNotice}}));
  EXPECT_EQ(logs.count(kApplyFailed), 1u);
  EXPECT_EQ(failures_named("assets"), 1u);
  EXPECT_TRUE(has_row_at("attachments/new.png")) << "the lane still ran its scan";
  EXPECT_EQ(logs.count(kWithdrawn), 0u) << "a page that failed to apply does not count as caught up";
  EXPECT_TRUE(spy.leg_ran(LegSlot::Frontier));
}

TEST_F(AssetLeg, OnlyARoundScopedLaneFailureEndsTheRound) {
  struct Case {
    const char* name;
    int status;
    bool round_scoped;
  };
  const std::vector<Case> cases = {
      {"a server error", 500, true},
      {"a refusal", 400, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh attachment each time, so the lane has a register entry to push and its push meets
    // the fault. (A transfer that fails is that asset's cause, not the lane's failure.)
    put("attachments/pic" + std::to_string(n++) + ".png", std::string(2000, static_cast<char>('a' + n)));
    spy.before = [&](const RoundContext&, RoundState&) {
      devices.first.d.relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"status", c.status}});
    };
    spy.ran.clear();
    tovel::testing::LogCapture logs;
    failures.clear();
    auto entered = r.enter();
    devices.first.d.relay.control("DELETE", "/control/faults");

    ASSERT_TRUE(spy.leg_ran(LegSlot::Asset));
    EXPECT_EQ(logs.count("round-scoped failure in the asset lane; aborting the round"), c.round_scoped ? 1u : 0u);
    EXPECT_EQ(logs.count("asset lane failed; continuing with the rest"), c.round_scoped ? 0u : 1u);
    EXPECT_EQ(spy.leg_ran(LegSlot::Frontier), !c.round_scoped);
    if (c.round_scoped) {
      ASSERT_FALSE(entered) << "the round ends with the lane's error";
      EXPECT_NE(entered.error().message().find("server error"), std::string::npos) << entered.error().message();
    } else {
      ASSERT_TRUE(entered) << entered.error().message();
      EXPECT_EQ(failures_named("assets"), 1u);
    }
    r.clock.advance(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace tovel::sync
