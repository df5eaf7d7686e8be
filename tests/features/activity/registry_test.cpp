/*
 * Checks how the activity registry records background work and tells its listeners about it.
 * begin() gives out a handle through which a task changes its own entry until it finishes, fails
 * or is dropped; push_entry() adds a message that has ended already. The tests read the outcome
 * through copy(), which returns the running and finished lists, and count announcements with a
 * shared counter. Failures are also checked in the captured log. A fake clock drives the progress
 * throttle and the end times.
 */
#include "features/activity/activity.hpp"

#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "features/activity/support.hpp"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::NotifyCounter;

class RegistryTest : public ::testing::Test {
 protected:
  FakeClock clock;
  ActivityRegistry registry{clock};
  NotifyCounter notified;

  // Begins a task wired to the shared counter. The begin itself announces once, so the counter
  // stands at 1 before the task reports anything.
  ActivityHandle begin_export(std::string name = "notes", ActivityKind kind = ActivityKind::Determinate) {
    return registry.begin(ActivitySource::Export, activity_label::Exporting{std::move(name)}, kind,
                          notified.notifier());
  }
  // Returns a reference into the contents passed in, so a caller that keeps the entry has to keep
  // that copy alive as well.
  const ActivityEntry& only_finished(const ActivityRegistry::Contents& c) {
    EXPECT_EQ(c.finished.size(), 1u);
    return c.finished.front();
  }
};

// Tasks and messages draw from one sequence. A message goes straight to the finished list with
// outcome Ok and an end time equal to its start.
TEST_F(RegistryTest, SequenceNumbersStartAtOneAndCountEveryEntry) {
  auto task = begin_export();
  const auto message = registry.push_entry(ActivitySource::Capture, activity_label::Capture{2, 1}, notified.notifier());
  EXPECT_EQ(task.seq(), 1u);
  EXPECT_EQ(message, 2u);
  EXPECT_EQ(notified.value(), 2);  // the begin and the message each announce once

  const auto c = registry.copy();
  ASSERT_EQ(c.running.size(), 1u);
  EXPECT_EQ(c.running[0].seq, 1u);
  EXPECT_EQ(c.running[0].kind, ActivityKind::Determinate);
  const ActivityEntry& pushed = only_finished(c);
  EXPECT_EQ(pushed.kind, ActivityKind::Message);
  ASSERT_TRUE(pushed.end);
  EXPECT_EQ(pushed.end->outcome, ActivityOutcome::Ok);
  EXPECT_EQ(pushed.end->finished_at, pushed.started_at);
  EXPECT_EQ(c.last_seq, 2u);
  task.finish(ActivityOutcome::Ok);
}

// Storing and announcing are separate: each report replaces the stored progress, while the
// listener is told at zero, at or beyond the total, or when 100 ms have passed since the last
// announced report.
TEST_F(RegistryTest, ProgressIsAlwaysStoredButAnnouncedAtStartEndAndEvery100ms) {
  auto task = begin_export();
  ASSERT_EQ(notified.value(), 1);
  auto stored = [&] { return registry.copy().running.at(0).progress; };

  task.report_progress(0, 10);  // start: announced
  EXPECT_EQ(notified.value(), 2);
  clock.advance(10ms);
  task.report_progress(5, 10);  // within 100 ms: stored only
  EXPECT_EQ(notified.value(), 2);
  EXPECT_EQ(stored(), (ActivityProgress{5, 10}));
  clock.advance(10ms);
  task.report_progress(10, 10);  // end: announced
  EXPECT_EQ(notified.value(), 3);

  // The last announcement was at 20 ms, so this report at 119 ms stays quiet. It must not restart
  // the interval either, or the next one at 120 ms would come 1 ms after it instead of 100 ms
  // after the announcement.
  clock.advance(99ms);
  task.report_progress(6, 10);
  EXPECT_EQ(notified.value(), 3);
  clock.advance(1ms);
  task.report_progress(7, 10);  // 100 ms since the last announcement
  EXPECT_EQ(notified.value(), 4);
  EXPECT_EQ(stored(), (ActivityProgress{7, 10}));
  task.report_progress(12, 10);  // beyond the total counts as the end
  EXPECT_EQ(notified.value(), 5);
}

// The elapsed time comes out as -500 ms here. It has to count as too soon; treated as an unsigned
// number it would be huge and would pass the 100 ms limit. The report of 3 of 10 is neither start
// nor end, so nothing else announces it.
TEST_F(RegistryTest, ProgressOnAClockBehindTheLastAnnouncementIsNotAnnounced) {
  FakeClock ahead;
  ahead.advance(500ms);
  registry.set_clock(ahead);
  auto task = begin_export();
  FakeClock behind;  // reads 500 ms earlier than the begin
  registry.set_clock(behind);
  task.report_progress(3, 10);
  EXPECT_EQ(notified.value(), 1);
  EXPECT_EQ(registry.copy().running.at(0).progress, (ActivityProgress{3, 10}));
  // The registry belongs to the fixture and outlives both local clocks, so it is put back on the
  // fixture's clock before they go away.
  registry.set_clock(clock);
  task.finish(ActivityOutcome::Ok);
}

// The first finish decides the outcome. The second, with another outcome and a reason, changes
// nothing and is not announced. Detail and progress stay readable on the ended entry, but the
// cancel token is removed because there is nothing left to cancel.
TEST_F(RegistryTest, FinishEndsOnceKeepsDetailAndProgressAndDropsTheCancelToken) {
  auto task = begin_export();
  task.set_detail("3 of 7 files");
  task.set_cancellable("op-1");
  task.report_progress(3, 7);
  const int before = notified.value();
  clock.advance(2s);

  task.finish(ActivityOutcome::Cancelled);
  task.finish(ActivityOutcome::Failed, false, ActivityReason{"late", std::nullopt});
  EXPECT_EQ(notified.value(), before + 1);

  const auto c = registry.copy();
  EXPECT_TRUE(c.running.empty());
  const ActivityEntry& e = only_finished(c);
  EXPECT_EQ(e.detail, "3 of 7 files");
  EXPECT_EQ(e.progress, (ActivityProgress{3, 7}));
  EXPECT_FALSE(e.cancellable);
  ASSERT_TRUE(e.end);
  EXPECT_EQ(e.end->outcome, ActivityOutcome::Cancelled);
  EXPECT_FALSE(e.end->unexpected);
  EXPECT_EQ(e.end->failure.kind, ActivityFailure::Kind::None);
  EXPECT_EQ(e.end->finished_at - e.started_at, 2s);
}

// Destroying the handle is itself an end: the entry moves to the finished list as failed and
// unexpected, with one announcement for the begin and one for the end. It also writes one warning,
// whose fields are checked as separate pieces of text so that their order does not matter.
TEST_F(RegistryTest, DroppingAnUnfinishedHandleFailsItUnexpectedlyAndLogsWhy) {
  LogCapture log;
  { auto task = begin_export(); }
  const auto c = registry.copy();
  const ActivityEntry& e = only_finished(c);
  ASSERT_TRUE(e.end);
  EXPECT_EQ(e.end->outcome, ActivityOutcome::Failed);
  EXPECT_TRUE(e.end->unexpected);
  EXPECT_EQ(e.end->failure.kind, ActivityFailure::Kind::EndedUnexpectedly);
  EXPECT_EQ(notified.value(), 2);
  const auto lines = log.matching("background activity failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("seq=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("unexpected=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("reason=\"ended unexpectedly\""), std::string::npos) << lines[0];
}

// The destructor acts just when the handle still owns a running entry. Two begins and two finishes
// make the 4 announcements; the three handle destructions add neither an announcement nor a
// warning.
TEST_F(RegistryTest, DroppingAFinishedOrMovedFromHandleDoesNothing) {
  LogCapture log;
  {
    auto task = begin_export();
    task.finish(ActivityOutcome::Ok);
  }
  {
    auto first = begin_export("a");
    ActivityHandle moved = std::move(first);  // `first` is dropped empty
    moved.finish(ActivityOutcome::Ok);
  }
  const auto c = registry.copy();
  ASSERT_EQ(c.finished.size(), 2u);
  for (const auto& e : c.finished) EXPECT_EQ(e.end->outcome, ActivityOutcome::Ok);
  EXPECT_EQ(notified.value(), 4);
  EXPECT_TRUE(log.matching("background activity failed").empty());
}

// Assignment first has to end the activity the target was holding, or entry 1 would stay in the
// running list with no handle left to finish it. Afterwards the target speaks for entry 2.
TEST_F(RegistryTest, MoveAssigningOverARunningHandleEndsItsActivity) {
  auto a = begin_export("a");
  auto b = begin_export("b");
  a = std::move(b);
  EXPECT_EQ(a.seq(), 2u);
  auto c = registry.copy();
  ASSERT_EQ(c.finished.size(), 1u);
  EXPECT_EQ(c.finished[0].seq, 1u);
  EXPECT_TRUE(c.finished[0].end->unexpected);
  a.finish(ActivityOutcome::Ok);
}

// An error passed to fail() is kept in the entry as a value equal to the caller's, and its full
// sentence goes to the log. The end is not marked unexpected, since the owner reported it.
TEST_F(RegistryTest, FailKeepsACopyOfTheErrorAndLogsItsSentence) {
  LogCapture log;
  auto task = begin_export();
  const AppError error = AppError::config("disk said no");
  task.fail(error);
  const auto c = registry.copy();
  const ActivityEntry& e = only_finished(c);
  EXPECT_FALSE(e.end->unexpected);
  ASSERT_EQ(e.end->failure.kind, ActivityFailure::Kind::Error);
  ASSERT_TRUE(e.end->failure.error);
  EXPECT_EQ(*e.end->failure.error, error);
  const auto lines = log.matching("background activity failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reason=\"config error: disk said no\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("unexpected=false"), std::string::npos) << lines[0];
}

// A failure without a reason is allowed: the entry records no failure detail, while the log still
// gets its warning with the reason given as unstated.
TEST_F(RegistryTest, FailedFinishWithoutReasonLogsUnstatedAndRecordsNoFailure) {
  LogCapture log;
  auto task = begin_export();
  task.finish(ActivityOutcome::Failed);
  EXPECT_EQ(only_finished(registry.copy()).end->failure.kind, ActivityFailure::Kind::None);
  const auto lines = log.matching("background activity failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reason=unstated"), std::string::npos) << lines[0];
}

// A reason matters for a failure alone; with outcome Ok it is dropped, even when it carries an
// error.
TEST_F(RegistryTest, OkOutcomeWithAReasonRecordsNoFailure) {
  auto task = begin_export();
  task.finish(ActivityOutcome::Ok, false, ActivityReason{"fine", AppError::config("x")});
  EXPECT_EQ(only_finished(registry.copy()).end->failure.kind, ActivityFailure::Kind::None);
}

// One entry more than the limit pushes out the oldest, so numbers 2 to 201 remain. The copy lists
// them oldest first, the reverse of the log in the JSON feed.
TEST_F(RegistryTest, FinishedListKeepsTheNewest200) {
  for (int i = 0; i < 201; ++i) registry.push_entry(ActivitySource::Paste, activity_label::Paste{}, nullptr);
  const auto c = registry.copy();
  ASSERT_EQ(c.finished.size(), 200u);
  EXPECT_EQ(c.finished.front().seq, 2u);
  EXPECT_EQ(c.finished.back().seq, 201u);
}

// The task is entry 1 and the 200 messages after it fill the finished list, so its entry is gone
// while the handle still exists. Later calls must find no entry and do nothing, rather than alter
// a neighbour, announce or log.
TEST_F(RegistryTest, AHandleWhoseEntryWasPushedOutChangesNothingAndStaysQuiet) {
  LogCapture log;
  auto task = begin_export();
  task.finish(ActivityOutcome::Ok);
  for (int i = 0; i < 200; ++i) registry.push_entry(ActivitySource::Paste, activity_label::Paste{}, nullptr);
  const int before = notified.value();
  task.report_progress(1, 2);
  task.set_detail("late");
  task.set_cancellable("late");
  task.finish(ActivityOutcome::Failed);
  EXPECT_EQ(notified.value(), before);
  const auto c = registry.copy();
  EXPECT_TRUE(c.running.empty());
  for (const auto& e : c.finished) EXPECT_EQ(e.kind, ActivityKind::Message);
  EXPECT_TRUE(log.matching("background activity failed").empty());
}

// Shows which changes are announced: a new label and the switch to determinate are, a detail or a
// cancel token is not. Clearing the token tells three cases apart: none set, cleared, and no
// longer running.
TEST_F(RegistryTest, ChangesToARunningEntry) {
  auto task = registry.begin(ActivitySource::Transcribe, activity_label::Listening{"memo"},
                             ActivityKind::Indeterminate, notified.notifier());
  EXPECT_EQ(task.clear_cancellable(), ClearCancellable::NoneSet);
  task.set_cancellable("job-7");
  task.set_detail("warming up");
  EXPECT_EQ(notified.value(), 1);  // neither announces

  task.set_label(activity_label::Transcribing{"memo"});
  task.set_determinate();
  EXPECT_EQ(notified.value(), 3);

  auto running = registry.copy().running.at(0);
  EXPECT_EQ(running.label, ActivityLabel(activity_label::Transcribing{"memo"}));
  EXPECT_EQ(running.kind, ActivityKind::Determinate);
  EXPECT_EQ(running.cancellable, "job-7");
  EXPECT_EQ(running.detail, "warming up");

  EXPECT_EQ(task.clear_cancellable(), ClearCancellable::Cleared);
  EXPECT_FALSE(registry.copy().running.at(0).cancellable);
  task.finish(ActivityOutcome::Ok);
  EXPECT_EQ(task.clear_cancellable(), ClearCancellable::NotRunning);

  // After the end a new label is discarded, though the change is still announced.
  const int before = notified.value();
  task.set_label(activity_label::Listening{"other"});
  EXPECT_EQ(notified.value(), before + 1);
  EXPECT_EQ(registry.copy().finished.at(0).label, ActivityLabel(activity_label::Transcribing{"memo"}));
}

// A single high-water mark: mark_seen returns true if it moved the mark up. After 5, both 3 and a
// second 5 return false and leave it alone, so a late, smaller acknowledgement cannot make entries
// unseen again.
TEST_F(RegistryTest, SeenThroughOnlyRises) {
  EXPECT_TRUE(registry.mark_seen(5));
  EXPECT_FALSE(registry.mark_seen(3));
  EXPECT_FALSE(registry.mark_seen(5));
  EXPECT_EQ(registry.copy().seen_through, 5u);
  EXPECT_TRUE(registry.mark_seen(0xFFFFFFFFu));
  EXPECT_EQ(registry.copy().seen_through, 0xFFFFFFFFu);
}

// Eight threads with 50 tasks each make 400 entries, so the last number must be 400 if no two
// begins shared one. The finished list keeps the newest 200, and the set has the same size as that
// list just when its numbers are distinct. Half the tasks end by drop, so that path runs
// concurrently too.
TEST_F(RegistryTest, ConcurrentProducersGetDistinctSequenceNumbers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto task = begin_export();
        task.report_progress(1, 2);
        if (i % 2 == 0) task.finish(ActivityOutcome::Ok);  // the others end by drop
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto c = registry.copy();
  EXPECT_TRUE(c.running.empty());
  EXPECT_EQ(c.last_seq, static_cast<std::uint32_t>(kThreads * kEach));
  std::set<std::uint32_t> seqs;
  for (const auto& e : c.finished) seqs.insert(e.seq);
  EXPECT_EQ(seqs.size(), c.finished.size());
  EXPECT_EQ(c.finished.size(), ActivityRegistry::kFinishedLimit);
}

TEST(ActivityCount, WiderCountsSaturate) {
  EXPECT_EQ(activity_count(7), 7u);
  EXPECT_EQ(activity_count(0xFFFFFFFFull), 0xFFFFFFFFu);
  // One above the 32-bit maximum; a plain conversion would wrap to 0 and report a huge count as
  // nothing.
  EXPECT_EQ(activity_count(0x100000000ull), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tovel
