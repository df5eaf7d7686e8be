// An asset scan of three rows failed or cut short at every disk-changing call: after reopening, the
// store holds the three rows as they were before the scan or all three as the scan wrote them.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "asset_support.hpp"
#include "fault_vfs.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetRow;
using testing::FaultAction;
using testing::FaultVfs;

constexpr std::string_view kVault = "v";

// The row from full_asset_row comes with a register half at counter 12, so the dereference is
// valid and only the revision is replaced. A higher counter makes the same asset differ between
// the two lists even where its path stays.
AssetRow at_revision(std::uint8_t fill, std::string path, std::uint64_t counter) {
  AssetRow row = full_asset_row(fill, std::move(path));
  row.register_half->revision = {counter, 1};
  return row;
}

// Whole vectors are compared with what all_assets returns, so the order here, ascending by asset
// id, is part of the expectation. Each row of kScan differs from kBefore: 0x01 in its revision,
// 0x02 in revision and path, 0x03 by being new. A half-written scan therefore equals neither list.
const std::vector<AssetRow> kBefore{at_revision(0x01, "a.png", 1), at_revision(0x02, "b.png", 1)};
// Two rows changed and one new.
const std::vector<AssetRow> kScan{at_revision(0x01, "a.png", 2), at_revision(0x02, "moved/b.png", 2),
                                  at_revision(0x03, "c.png", 2)};

class AssetScanCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FaultVfs::install();
    FaultVfs::skip_real_sync(true);
  }
  void TearDown() override {
    FaultVfs::reset();
    FaultVfs::skip_real_sync(false);
  }

  // The handle closes on return, so the tests open a store that is already written. A failure
  // throws, because a gtest assertion would only leave this helper and let the test run on without
  // its rows.
  static void build_fixture(const std::filesystem::path& root) {
    SyncDb db(root, std::make_shared<ExhaustionState>(), false);
    auto stored = sync::apply_asset_scan(db, kVault, kBefore);
    if (!stored) throw std::runtime_error(stored.error().message());
  }

  // Reopened by a fresh handle: the rows before, or (and always after a reported success) the scan's.
  static void expect_all_or_none(const std::filesystem::path& root, bool succeeded, const std::string& label) {
    // Disarm first, or a fault still pending could strike the reads that do the checking.
    FaultVfs::reset();
    SyncDb db(root, std::make_shared<ExhaustionState>(), false);
    auto rows = sync::all_assets(db, kVault);
    ASSERT_TRUE(rows) << label << ": " << rows.error().message();
    const bool after = *rows == kScan;
    // Two updated rows without c.png fail here whatever the scan reported. The old rows pass only
    // if the scan did not claim success.
    EXPECT_TRUE(after || (!succeeded && *rows == kBefore)) << label << ": " << rows->size() << " rows";
    // Right rows can still sit in a damaged file, so the database is also checked through a raw
    // connection.
    auto conn = open_raw(root / kVault / "sync.db");
    EXPECT_EQ(quick_check(conn), "ok") << label;
  }
};

// The first scan opens the store and writes the old rows; the reset after it leaves only the
// second scan's calls in the count. A failed scan returns 0, which the callers' ASSERT_GT rejects.
std::uint64_t calls_of_a_scan() {
  testing::TempDir root("tovel-assetscan-crash");
  FaultVfs::reset();
  SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false);
  if (!sync::apply_asset_scan(db, kVault, kBefore)) return 0;
  FaultVfs::reset();
  if (!sync::apply_asset_scan(db, kVault, kScan)) return 0;
  return FaultVfs::counted_calls();
}

TEST_F(AssetScanCrashTest, AScanFailedAtAnyCallLeavesAllThreeRowsOrNone) {
  const std::uint64_t calls = calls_of_a_scan();
  ASSERT_GT(calls, 3u);
  for (FaultAction action : {FaultAction::IoError, FaultAction::DiskFull}) {
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label = std::string(action == FaultAction::IoError ? "io error" : "disk full") + " at call " +
                                std::to_string(at);
      testing::TempDir root("tovel-assetscan-crash");
      build_fixture(root.path());
      bool succeeded = false;
      {
        SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false);
        ASSERT_TRUE(sync::all_assets(db, kVault)) << label;  // opened before the fault is armed
        FaultVfs::arm(action, at);
        succeeded = sync::apply_asset_scan(db, kVault, kScan).has_value();
        // Each position lies within the counted calls, so a fault that never fires means this
        // round tested nothing.
        ASSERT_TRUE(FaultVfs::fired()) << label;
        // Disarmed while db is still open, so that closing it is not hit as well.
        FaultVfs::reset();
      }
      expect_all_or_none(root.path(), succeeded, label);
    }
  }
}

TEST_F(AssetScanCrashTest, AProcessEndedAtAnyCallOfAScanLeavesAllThreeRowsOrNone) {
  const std::uint64_t calls = calls_of_a_scan();
  ASSERT_GT(calls, 3u);
  for (std::uint64_t at = 1; at <= calls; ++at) {
    const std::string label = "ended at call " + std::to_string(at);
    testing::TempDir root("tovel-assetscan-crash");
    build_fixture(root.path());
    // The fixture's handle is closed by now and the child opens its own, since an SQLite
    // connection must not be carried across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false);
      // _exit skips the destructors inherited from the parent, including that of root, whose
      // directory the parent still has to examine.
      if (!sync::all_assets(db, kVault)) ::_exit(4);
      FaultVfs::arm(FaultAction::Exit, at);
      (void)sync::apply_asset_scan(db, kVault, kScan);
      ::_exit(3);  // the armed call never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << label;
    // The child's own exits use 4 and 3, so 0 can only come from the armed exit.
    ASSERT_EQ(WEXITSTATUS(status), 0) << label;
    // The parent can't learn whether the scan had committed before the process ended, so false is
    // passed and either list is accepted.
    expect_all_or_none(root.path(), false, label);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
