// The round's progress callbacks: the throttle of both events on a fake clock, when each opens its
// activity, and how the round loop ends the activities (done, failed with the round's error, or
// ended unexpectedly when the round unwinds).
#include <gtest/gtest.h>

#include "features/sync/scheduler/rounds/progress.hpp"
#include "round_bench.hpp"

namespace tovel::sync {
namespace {

using namespace std::chrono_literals;
using test::kVault;
using test::RoundBench;

// Drives the page and asset progress callbacks, first directly through emit functions and then
// through a whole round, and reads back what they left in two places: the events recorded by the
// bench and the activities in the process-wide registry. Each callback keeps its throttle and its
// open activity in its own ProgressCallbackState. RoundBench has to be built first in a test,
// because its constructor empties the registry and puts it on the fake clock. The RoundActivities
// tests then check how open activities are closed, by a normal end, an error or an exception.
std::vector<std::uint32_t> field_of(const std::vector<Json>& payloads, const char* key) {
  std::vector<std::uint32_t> out;
  for (const auto& p : payloads) out.push_back(p[key].get<std::uint32_t>());
  return out;
}

ActivityRegistry::Contents registry() { return ActivityRegistry::global().copy(); }

struct ThrottleCase {
  const char* name;
  std::chrono::milliseconds step;  // the fake clock's move between two reports
  // The done counts expected to go out as events; the same list holds for pages and assets.
  std::vector<std::uint32_t> emitted;
};

TEST(SyncProgress, StartAndEndAlwaysGoOutAndTheMiddleAtMostEvery100ms) {
  // With 30 ms steps, 0 goes out at 0 ms, 4 at 120 ms and 8 at 240 ms, the first reports at least
  // 100 ms after the one before. 10 follows only 60 ms later, at 300 ms, and goes out because it
  // is the end. In the burst the clock stands still, so just the two ends remain.
  const std::vector<ThrottleCase> cases = {
      {"a burst", 0ms, {0, 10}},
      {"30 ms apart", 30ms, {0, 4, 8, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    // One state per callback: with a shared one, the page report would use up the window and the
    // asset report right after it would be dropped. Both are declared after the bench, so their
    // activities close before it takes the fake clock away.
    ProgressCallbackState pages(b.app, b.clock, std::string(kVault), b.folder.string(), {});
    ProgressCallbackState assets(b.app, b.clock, std::string(kVault), b.folder.string(), {});
    for (std::uint32_t done = 0; done <= 10; ++done) {
      emit_sync_progress(pages, done, 10);
      emit_sync_asset_progress(assets, AssetProgressReport{"assets/a.png", done, 10, done * 100ull, 1000});
      b.clock.advance(c.step);
    }
    EXPECT_EQ(field_of(b.payloads("sync://progress"), "synced"), c.emitted);
    EXPECT_EQ(field_of(b.payloads("sync://asset-progress"), "done"), c.emitted);
    // The page activity holds the last report: complete.
    ASSERT_TRUE(pages.activity);
    // The copy lists activities in the order they were opened, so index 0 is the page activity.
    auto running = registry().running;
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].progress, (ActivityProgress{10, 10}));
  }
}

TEST(SyncProgress, PayloadsCarryTheirKeysInOrder) {
  RoundBench b;
  ProgressCallbackState pages(b.app, b.clock, "v1", b.folder.string(), {});
  ProgressCallbackState assets(b.app, b.clock, "v1", b.folder.string(), {});
  emit_sync_progress(pages, 0, 3);
  // The byte total is above 4,294,967,295, so a 32-bit field anywhere on the way to the payload
  // would show up as a wrong number.
  emit_sync_asset_progress(assets, AssetProgressReport{"assets/a.png", 0, 2, 5, 6000000000ull});
  EXPECT_EQ(b.payloads("sync://progress").at(0).dump(), R"({"vault_id":"v1","synced":0,"total":3})");
  EXPECT_EQ(b.payloads("sync://asset-progress").at(0).dump(),
            R"({"vault_id":"v1","done":0,"total":2,"path":"assets/a.png","transferred_bytes":5,)"
            R"("total_bytes":6000000000})");
}

TEST(SyncProgress, ACompleteFirstPageReportOpensNoActivityButACompleteAssetReportDoes) {
  RoundBench b;
  ProgressCallbackState pages(b.app, b.clock, std::string(kVault), "/home/someone/a/rather/long/vault/folder", {});
  ProgressCallbackState assets(b.app, b.clock, std::string(kVault), b.folder.string(), {});
  // Nothing is left to show for 5 of 5, so the event goes out without an activity. The state stays
  // usable: the 0 of 5 report further down opens one.
  emit_sync_progress(pages, 5, 5);
  EXPECT_EQ(b.payloads("sync://progress").size(), 1u);
  EXPECT_FALSE(pages.activity);
  EXPECT_TRUE(registry().running.empty());

  emit_sync_asset_progress(assets, AssetProgressReport{"assets/a.png", 1, 1, 10, 10});
  ASSERT_TRUE(assets.activity);
  auto running = registry().running;
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].source, ActivitySource::AssetTransfer);
  EXPECT_EQ(running[0].progress, (ActivityProgress{1, 1}));

  // The page activity's label is the folder shortened in the middle.
  emit_sync_progress(pages, 0, 5);
  // The registry hands out copies, so it must be read again to see the page activity, now second
  // because it opened after the asset one.
  running = registry().running;
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[1].source, ActivitySource::SyncRound);
  EXPECT_EQ(running[1].label,
            ActivityLabel(activity_label::Syncing{ellipsize_middle("/home/someone/a/rather/long/vault/folder")}));
}

// A round entry that reports pages and assets half way, past the first throttle window, then
// answers `answer`.
RoundEntry reporting_entry(FakeClock& clock, Result<bool> answer) {
  // The clock is captured by reference and must outlive the entry; in the bench both are members
  // of the same object.
  return [&clock, answer](const RoundInputs& in, bool, bool) -> Result<bool> {
    // 1 of 4 is neither a start nor an end, so a full interval has to pass before it is reported.
    clock.advance(kProgressInterval);
    in.hooks.progress(in.local_id, RoundProgress{1, 4});
    in.hooks.asset_progress(in.local_id, {.path = "pic.png", .transferred_bytes = 10, .total_bytes = 40, .done = 0, .total = 2});
    return answer;
  };
}

struct FinishCase {
  const char* name;
  Result<bool> answer;
  ActivityOutcome outcome;
  // The message expected on the failure; empty for a round that succeeded, where no failure is
  // looked at.
  std::optional<std::string> reason;
};

TEST(RoundActivities, BothAreFinishedAtTheEndOfTheRound) {
  const std::vector<FinishCase> cases = {
      {"completed", Result<bool>(true), ActivityOutcome::Ok, std::nullopt},
      {"round error", Result<bool>(std::unexpected(AppError::sync("leg failed"))), ActivityOutcome::Failed,
       AppError::sync("leg failed").message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundBench b;
    b.loop.entry = reporting_entry(b.clock, c.answer);
    b.run();
    const auto contents = registry();
    EXPECT_TRUE(contents.running.empty());
    ASSERT_EQ(contents.finished.size(), 2u);
    for (const auto& entry : contents.finished) {
      ASSERT_TRUE(entry.end);
      EXPECT_EQ(entry.end->outcome, c.outcome);
      EXPECT_FALSE(entry.end->unexpected);
      if (c.reason) {
        ASSERT_TRUE(entry.end->failure.error);
        EXPECT_EQ(entry.end->failure.error->message(), *c.reason);
      }
    }
    // The order follows the page activity being finished before the asset one.
    EXPECT_EQ(contents.finished[0].source, ActivitySource::SyncRound);
    EXPECT_EQ(contents.finished[1].source, ActivitySource::AssetTransfer);
  }
}

TEST(RoundActivities, AnActivityLeftOpenByAnUnwindingRoundEndsUnexpectedly) {
  RoundBench b;
  b.loop.entry = [&b](const RoundInputs& in, bool, bool) -> Result<bool> {
    b.clock.advance(kProgressInterval);
    in.hooks.progress(in.local_id, RoundProgress{1, 4});
    throw std::runtime_error("leg threw");
  };
  // The loop lets the exception through to its caller, so the activity is closed by the unwinding
  // and not by the normal end of the round.
  EXPECT_THROW(b.run(), std::runtime_error);
  const auto contents = registry();
  ASSERT_EQ(contents.finished.size(), 1u);
  ASSERT_TRUE(contents.finished[0].end);
  EXPECT_TRUE(contents.finished[0].end->unexpected);
  EXPECT_EQ(contents.finished[0].end->failure.kind, ActivityFailure::Kind::EndedUnexpectedly);
}

TEST(RoundActivities, ConsecutiveSequenceNumbersAndNoDetailOnceFinished) {
  RoundBench b;
  ProgressCallbackState pages(b.app, b.clock, std::string(kVault), b.folder.string(), {});
  ProgressCallbackState assets(b.app, b.clock, std::string(kVault), b.folder.string(), {});
  emit_sync_progress(pages, 0, 2);
  emit_sync_asset_progress(assets, AssetProgressReport{"assets/a.png", 0, 2, 0, 10});
  ASSERT_TRUE(pages.activity && assets.activity);
  // Numbers are handed out when an activity opens, and the page report came first.
  EXPECT_EQ(assets.activity->seq(), pages.activity->seq() + 1);

  // Taking the handle out and resetting the state leaves the finishing call with no page activity,
  // which it must accept while it still finishes the asset one. The kept handle then shows that a
  // detail set after finish is dropped.
  ActivityHandle kept = std::move(*pages.activity);
  pages.activity.reset();
  finish_round_activities(pages.activity, assets.activity, nullptr);
  kept.finish(ActivityOutcome::Ok);
  kept.set_detail("late");
  for (const auto& entry : registry().finished) EXPECT_FALSE(entry.detail);
}

TEST(RoundActivities, ATightLoopOfReportsKeepsTheNewestAndAnnouncesOnlyTheEnd) {
  // No round runs here; the bench is needed for the emptied registry and the fake clock that the
  // activity's throttle reads.
  RoundBench b;
  int announced = 0;
  auto handle = activity_begin(ActivitySource::SyncRound, activity_label::Syncing{"Notes"}, ActivityKind::Determinate,
                               [&announced] { ++announced; });
  ASSERT_EQ(announced, 1);  // the begin itself
  // 99 reports at one instant: the registry takes every value, while the announcement callback
  // stays silent.
  for (std::uint32_t done = 1; done < 100; ++done) handle.report_progress(done, 100);
  EXPECT_EQ(announced, 1) << "a report in the middle announced within 100 ms of the begin";
  EXPECT_EQ(registry().running.at(0).progress, (ActivityProgress{99, 100}));
  b.clock.advance(kProgressInterval);
  // The value is the same as before; the elapsed interval alone lets it be announced. The 100 of
  // 100 after it needs no wait, being the end.
  handle.report_progress(99, 100);
  EXPECT_EQ(announced, 2);
  handle.report_progress(100, 100);
  EXPECT_EQ(announced, 3);
  handle.finish(ActivityOutcome::Ok);
}

}  // namespace
}  // namespace tovel::sync
