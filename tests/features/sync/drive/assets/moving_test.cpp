// The in-flight marks, progress reports, tally summary and failure note of moving assets.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "features/sync/drive/assets/moving.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using sync_testing::asset_id;

class MovingTest : public ::testing::Test {
 protected:
  // A failed read fails the test through the EXPECT but still returns an empty set, so the caller
  // goes on without dereferencing a missing value.
  std::set<std::string> in_flight() {
    auto paths = state_.vault_asset_activity("vault-a");
    EXPECT_TRUE(paths.has_value());
    return paths ? *paths : std::set<std::string>{};
  }

  // Declaration order counts here: tally_ is built from state_ and its callback appends to
  // reports_, so both must be constructed before it and destroyed after it.
  SyncState state_;
  std::vector<AssetProgressReport> reports_;
  TransferTally tally_{state_, "vault-a", [this](AssetProgressReport r) { reports_.push_back(std::move(r)); }};
};

// Follows three guards through their possible ends: completed, released and merely dropped. All
// three clear the in-flight mark, but only the completed one raises done.
TEST_F(MovingTest, GuardMarksThePathAndReportsItsBytesAndTheTally) {
  tally_.planned = 3;
  {
    auto guard = begin_asset_transfer(tally_, "img/a.png", 100);
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_EQ(in_flight(), std::set<std::string>{"img/a.png"});
    guard->add_transferred(40);
    // The guard counts the bytes of its own file and the tally those of the round, and the test
    // advances both by hand.
    tally_.transferred += 40;
    guard->report_progress();
    // Completing reports the full size, 100 of 100, although only 40 bytes were added, and it
    // raises done before the report goes out, hence the 1 in the third expected entry.
    guard->complete();
    EXPECT_EQ(in_flight(), std::set<std::string>{});
  }
  {
    auto guard = begin_asset_transfer(tally_, "img/b.png", 50);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(in_flight(), std::set<std::string>{"img/b.png"});
    // A release sends no report: img/b.png appears once in the expected list, from its begin, and
    // done stays at 1.
    guard->release();
    EXPECT_EQ(in_flight(), std::set<std::string>{});
  }
  {
    // A guard dropped on an error path clears its mark too.
    auto guard = begin_asset_transfer(tally_, "img/c.png", 10);
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_EQ(in_flight(), std::set<std::string>{});
  EXPECT_EQ(tally_.done, 1u);
  const std::vector<AssetProgressReport> expected{
      {"img/a.png", 0, 100, 0, 3}, {"img/a.png", 40, 100, 0, 3}, {"img/a.png", 100, 100, 1, 3},
      {"img/b.png", 0, 50, 1, 3},  {"img/c.png", 0, 10, 1, 3},
  };
  EXPECT_EQ(reports_, expected);
}

// Beginning a transfer needs the mark, so a poisoned lock is an error there and no progress is
// reported. Clearing has no result to return, and its failure shows only as a warning.
TEST_F(MovingTest, PoisonedStateFailsTheBeginAndOnlyWarnsOnTheClear) {
  state_.poison_part_for_test("assets");
  testing::LogCapture logs;
  auto guard = begin_asset_transfer(tally_, "img/a.png", 100);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().message(), "sync error: sync-state lock poisoned");
  EXPECT_TRUE(reports_.empty());
  clear_asset_in_flight(state_, "vault-a", "img/a.png");
  EXPECT_EQ(logs.count("could not clear an asset's in-flight mark; it will clear on the next round's snapshot"), 1u);
}

TEST_F(MovingTest, TallySummaryCountsDeferredAndSkippedTransfers) {
  {
    // With nothing planned or done the summary stays silent, so an idle round leaves no line in
    // the log.
    testing::LogCapture logs;
    tally_.log_summary();
    EXPECT_EQ(logs.count("asset transfers this round"), 0u);
  }
  tally_.planned = 3;
  tally_.done = 1;
  tally_.fetched = 1;
  testing::LogCapture logs;
  tally_.log_summary();
  const auto lines = logs.matching("asset transfers this round");
  ASSERT_EQ(lines.size(), 1u);
  // Deferred is what was planned but not done, 3 - 1 = 2. Skipped is what was done without being
  // fetched or uploaded, 1 - 1 - 0 = 0.
  for (const std::string_view field : {"planned=3", "fetched=1", "uploaded=0", "skipped=0", "deferred=2"}) {
    EXPECT_NE(lines[0].find(field), std::string::npos) << field << " in " << lines[0];
  }
  // More counted than done never shows as a negative count.
  tally_.done = 0;
  // A fresh capture is needed because the earlier summary line also holds skipped=0 and would
  // satisfy the check by itself.
  testing::LogCapture again;
  tally_.log_summary();
  EXPECT_NE(again.text().find("skipped=0"), std::string::npos) << again.text();
  EXPECT_NE(again.text().find("deferred=3"), std::string::npos) << again.text();
}

TEST_F(MovingTest, FailureNoteKeepsRoundScopedErrorsAndDegradesTheRest) {
  // The caller decides which errors concern the whole round. Those come back as errors to stop it,
  // while others become a cause for the one row, so that a single bad asset does not end the
  // round.
  const auto round_scoped = [](const AppError& e) { return e.is(AppError::Variant::RelayUnreachable); };
  auto kept = note_asset_transfer_failure(AppError::relay_unreachable({.relay = "http://127.0.0.1:9"}), "vault-a", asset_id(3), "a.png", round_scoped);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().is(AppError::Variant::RelayUnreachable));

  testing::LogCapture logs;
  auto degraded = note_asset_transfer_failure(AppError::sync("the part did not open"), "vault-a", asset_id(3), "a.png",
                                              round_scoped);
  ASSERT_TRUE(degraded.has_value());
  EXPECT_EQ(*degraded, AssetCause::TransferFailed);
  const auto lines = logs.matching("asset transfer failed; the row degrades to `failed`");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the part did not open"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tovel::sync
