/*
 * Checks the JSON feed built from the activity registry: a live list of running tasks, a log of
 * messages and ended tasks, and the strip's head, badge and next change time. The fixture holds a
 * fake clock and a registry that reads it; a test starts activities, advances the clock by hand
 * and takes a fresh snapshot, so time-based fields follow from exact milliseconds. A snapshot is a
 * plain JSON value that does not follow later changes, so it has to be taken again after each
 * step. The last two tests turn labels and source names into JSON directly, without a registry.
 */
#include "features/activity/activity_feed.hpp"

#include <gtest/gtest.h>

#include "features/activity/support.hpp"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class FeedTest : public ::testing::Test {
 protected:
  // Declared before the registry because the registry is built from it and members are constructed
  // in declaration order.
  FakeClock clock;
  ActivityRegistry registry{clock};

  ActivityHandle begin(std::string name = "notes") {
    return registry.begin(ActivitySource::Export, activity_label::Exporting{std::move(name)},
                          ActivityKind::Determinate, nullptr);
  }
  // Recomputes the whole feed at the clock's present reading. Fields such as visible and stale can
  // therefore differ between two calls with no change to the registry, just because the clock was
  // advanced.
  Json snapshot() { return activity_snapshot_json(build_activity_snapshot(registry)); }
};

TEST_F(FeedTest, EmptyRegistry) {
  // Ordered JSON keeps keys in insertion order, so comparing the dumped text also pins the order
  // of the keys, not just their names and values.
  EXPECT_EQ(snapshot().dump(),
            R"({"head":null,"live":[],"log":[],"unseenErrors":0,"stripVisible":false,"badgeSpec":null,)"
            R"("nextChangeInMs":null})");
}

TEST_F(FeedTest, RunningTaskShowsAfterASecondAndGoesStaleAfterAMinute) {
  auto task = begin();
  task.set_cancellable("op-9");
  clock.advance(300ms);
  Json s = snapshot();
  // Stops the test before the indexing below: on a non-const JSON array, operator[] past the end
  // adds null elements instead of failing.
  ASSERT_EQ(s["live"].size(), 1u);
  EXPECT_EQ(s["live"][0].dump(),
            R"({"seq":1,"source":"export","kind":{"kind":"task","determinate":true},)"
            R"("lineSpec":{"kind":"running","label":{"kind":"exporting","name":"notes"}},"detail":null,)"
            R"("staleMinutes":null,"progress":null,"cancellable":"op-9","outcome":null,"visible":false,)"
            R"("stale":false,"showInMs":700,"hideInMs":null,"unseen":false})");
  // A task younger than 1000 ms is listed as live but cannot head the strip. At 300 ms its
  // showInMs is 1000 - 300 = 700, and that is also the feed's next change.
  EXPECT_TRUE(s["head"].is_null());
  EXPECT_FALSE(s["stripVisible"].get<bool>());
  EXPECT_EQ(s["nextChangeInMs"], 700);

  clock.advance(1200ms);  // 1500 ms old
  s = snapshot();
  EXPECT_TRUE(s["live"][0]["visible"].get<bool>());
  EXPECT_TRUE(s["live"][0]["showInMs"].is_null());
  EXPECT_EQ(s["head"], s["live"][0]);
  EXPECT_TRUE(s["stripVisible"].get<bool>());
  // The switch to stale is still 58 500 ms away, yet it is not announced as a next change; showing
  // and hiding are what the tests here see counted.
  EXPECT_TRUE(s["nextChangeInMs"].is_null());

  clock.advance(59500ms);  // 61 000 ms old
  s = snapshot();
  EXPECT_TRUE(s["live"][0]["stale"].get<bool>());
  // Whole minutes of age, rounded down: 61 000 ms gives 1, and 121 000 ms gives 2 below.
  EXPECT_EQ(s["live"][0]["staleMinutes"], 1);
  clock.advance(60000ms);
  EXPECT_EQ(snapshot()["live"][0]["staleMinutes"], 2);
  // Ended explicitly, since a handle dropped while its task is running records an unexpected
  // failure.
  task.finish(ActivityOutcome::Ok);
}

// Each limit belongs to the later state: a task is visible at exactly 1000 ms and stale at exactly
// 60 000 ms, and an ended item is hidden at exactly 4000 ms. The steps stop one millisecond short
// of each limit and then cross it.
TEST_F(FeedTest, ExactlyAtTheThresholds) {
  auto task = begin();
  clock.advance(999ms);
  EXPECT_EQ(snapshot()["live"][0]["showInMs"], 1);
  clock.advance(1ms);
  EXPECT_TRUE(snapshot()["live"][0]["visible"].get<bool>());
  // Brings the age to 1000 + 58 999 = 59 999 ms, the last millisecond before the task is stale.
  clock.advance(59000ms - 1ms);
  EXPECT_FALSE(snapshot()["live"][0]["stale"].get<bool>());
  clock.advance(1ms);
  EXPECT_TRUE(snapshot()["live"][0]["stale"].get<bool>());

  task.finish(ActivityOutcome::Ok);
  clock.advance(3999ms);
  Json s = snapshot();
  EXPECT_TRUE(s["log"][0]["visible"].get<bool>());
  EXPECT_EQ(s["log"][0]["hideInMs"], 1);
  clock.advance(1ms);
  s = snapshot();
  EXPECT_FALSE(s["log"][0]["visible"].get<bool>());
  EXPECT_TRUE(s["log"][0]["hideInMs"].is_null());
  EXPECT_TRUE(s["head"].is_null());
}

// Visibility of an ended task depends on how long it ran, not on its present age. This one ran 400
// ms, so it stays hidden even though 1400 ms have passed since its start.
TEST_F(FeedTest, ShortTaskIsNeverShownButStillCountsDownItsHide) {
  auto task = begin();
  task.report_progress(4, 4);
  clock.advance(400ms);
  task.finish(ActivityOutcome::Ok);
  clock.advance(1000ms);
  Json s = snapshot();
  ASSERT_EQ(s["log"].size(), 1u);
  const Json& item = s["log"][0];
  EXPECT_FALSE(item["visible"].get<bool>());
  // Counted from the finish: 4000 - 1000 = 3000. The countdown runs for a hidden item too and
  // still feeds nextChangeInMs below, so a change can be due that alters nothing on the strip.
  EXPECT_EQ(item["hideInMs"], 3000);
  EXPECT_EQ(item["outcome"], "ok");
  EXPECT_EQ(item["lineSpec"]["kind"], "done");
  EXPECT_EQ(item["progress"].dump(), R"({"done":4,"total":4})");
  EXPECT_TRUE(item["cancellable"].is_null());
  EXPECT_TRUE(s["head"].is_null());
  EXPECT_EQ(s["nextChangeInMs"], 3000);
}

// A message is visible at once, with no 1000 ms delay, and goes ahead of a running task that is
// already visible. When its 4000 ms are over it stays in the log, and the head falls back to the
// task.
TEST_F(FeedTest, AMessageHeadsTheStripOverRunningWorkUntilItHides) {
  auto task = begin();
  clock.advance(5s);
  registry.push_entry(ActivitySource::Recovery, activity_label::UnsavedChangesFound{"Ideas"}, nullptr);
  clock.advance(1s);
  Json s = snapshot();
  ASSERT_EQ(s["log"].size(), 1u);
  // Refers into s, so it has to be read before s is assigned a new snapshot further down.
  const Json& message = s["log"][0];
  EXPECT_EQ(message.dump(),
            R"({"seq":2,"source":"recovery","kind":{"kind":"message"},)"
            R"("lineSpec":{"kind":"message","label":{"kind":"unsaved_changes_found","note":"Ideas"}},)"
            R"("detail":null,"staleMinutes":null,"progress":null,"cancellable":null,"outcome":"ok",)"
            R"("visible":true,"stale":false,"showInMs":null,"hideInMs":3000,"unseen":false})");
  EXPECT_EQ(s["head"], message);
  EXPECT_EQ(s["nextChangeInMs"], 3000);

  clock.advance(3s);  // 4000 ms after the message
  s = snapshot();
  EXPECT_EQ(s["log"].size(), 1u);
  EXPECT_FALSE(s["log"][0]["visible"].get<bool>());
  EXPECT_EQ(s["head"]["seq"], 1);  // back to the running task
  task.finish(ActivityOutcome::Ok);
}

// Both tasks ran 1500 ms and are visible, and both ended at the same clock reading. Log order
// follows the order of the finish calls, while the head is picked by end time and then by sequence
// number, so the first log item need not be the head.
TEST_F(FeedTest, HeadTiesGoToTheLargerSequenceNumber) {
  auto first = begin("a");
  auto second = begin("b");
  clock.advance(1500ms);
  // Finished in the same instant; the older one finishes last and so is first in the log.
  second.finish(ActivityOutcome::Ok);
  first.finish(ActivityOutcome::Cancelled);
  Json s = snapshot();
  ASSERT_EQ(s["log"].size(), 2u);
  EXPECT_EQ(s["log"][0]["seq"], 1);
  EXPECT_EQ(s["log"][0]["lineSpec"]["kind"], "cancelled");
  EXPECT_EQ(s["log"][0]["outcome"], "cancelled");
  EXPECT_EQ(s["head"]["seq"], 2);
}

// Sequence 1 ends 10 ms after sequence 2 and becomes the head: the end time outranks the sequence
// number, which decides ties alone.
TEST_F(FeedTest, TheMostRecentlyFinishedVisibleItemHeadsTheStrip) {
  auto older = begin("a");
  auto newer = begin("b");
  clock.advance(1500ms);
  newer.finish(ActivityOutcome::Ok);
  clock.advance(10ms);
  older.finish(ActivityOutcome::Ok);
  EXPECT_EQ(snapshot()["head"]["seq"], 1);
}

// The clock stands still throughout, so the order cannot come from timestamps. The message takes
// number 4 and enters the log after task 2 ended, which puts it first.
TEST_F(FeedTest, LiveAndLogAreNewestFirst) {
  auto a = begin("a");
  auto b = begin("b");
  auto c = begin("c");
  b.finish(ActivityOutcome::Ok);
  registry.push_entry(ActivitySource::Paste, activity_label::Paste{paste_notice::MetadataRemoved{}}, nullptr);
  Json s = snapshot();
  ASSERT_EQ(s["live"].size(), 2u);
  EXPECT_EQ(s["live"][0]["seq"], 3);
  EXPECT_EQ(s["live"][1]["seq"], 1);
  ASSERT_EQ(s["log"].size(), 2u);
  EXPECT_EQ(s["log"][0]["seq"], 4);
  EXPECT_EQ(s["log"][1]["seq"], 2);
  a.finish(ActivityOutcome::Ok);
  c.finish(ActivityOutcome::Ok);
}

// An unexpected failure outlives its time on the strip. After 5 s the item is hidden and there is
// no head, but the unseen count keeps the strip visible and supplies the badge until the entry is
// marked seen.
TEST_F(FeedTest, AnUnexpectedEndStaysUnseenUntilAcknowledged) {
  {
    auto task = begin();
    clock.advance(2s);
  }
  clock.advance(5s);  // long past its 4000 ms
  Json s = snapshot();
  const Json& item = s["log"][0];
  EXPECT_TRUE(item["unseen"].get<bool>());
  EXPECT_FALSE(item["visible"].get<bool>());
  EXPECT_TRUE(s["head"].is_null());
  EXPECT_EQ(s["unseenErrors"], 1);
  EXPECT_TRUE(s["stripVisible"].get<bool>());
  EXPECT_EQ(s["badgeSpec"].dump(),
            R"({"kind":"failed","label":{"kind":"exporting","name":"notes"},"reason":{"kind":"ended_unexpectedly"}})");
  // ActivityOutcome::Failed is written as "error", although the line kind for the same state is
  // "failed".
  EXPECT_EQ(item["outcome"], "error");

  EXPECT_TRUE(registry.mark_seen(1));
  s = snapshot();
  EXPECT_FALSE(s["log"][0]["unseen"].get<bool>());
  EXPECT_EQ(s["unseenErrors"], 0);
  EXPECT_FALSE(s["stripVisible"].get<bool>());
  EXPECT_TRUE(s["badgeSpec"].is_null());
}

TEST_F(FeedTest, TheBadgeShowsTheNewestUnseenFailure) {
  { auto a = begin("a"); }
  { auto b = begin("b"); }
  Json s = snapshot();
  EXPECT_EQ(s["unseenErrors"], 2);
  EXPECT_EQ(s["badgeSpec"]["label"]["name"], "b");
  // Acknowledges sequence numbers up to and including 1, so the failure of "b", number 2, still
  // counts.
  registry.mark_seen(1);
  EXPECT_EQ(snapshot()["unseenErrors"], 1);
}

// A failure reported through fail() was stated by its owner, so it does not count as unseen and
// raises no badge. Its reason carries the error as a nested object whose first key is "kind".
TEST_F(FeedTest, AFailureWithAnErrorCarriesItsSpecAndIsNotUnseen) {
  auto task = begin();
  task.fail(AppError::config("bad section"));
  Json s = snapshot();
  const Json& item = s["log"][0];
  EXPECT_FALSE(item["unseen"].get<bool>());
  EXPECT_EQ(s["unseenErrors"], 0);
  const Json& reason = item["lineSpec"]["reason"];
  EXPECT_EQ(reason["kind"], "error");
  EXPECT_EQ(reason["error"]["kind"], "Config");
  EXPECT_EQ(reason["error"].begin().key(), "kind");
  EXPECT_NE(reason["error"].dump().find("bad section"), std::string::npos) << reason["error"].dump();
}

TEST_F(FeedTest, AFailureWithoutReasonHasANullReason) {
  auto task = begin();
  task.finish(ActivityOutcome::Failed);
  EXPECT_EQ(snapshot()["log"][0]["lineSpec"].dump(),
            R"({"kind":"failed","label":{"kind":"exporting","name":"notes"},"reason":null})");
}

// The line turns from running to progress once the total is above zero. A report of 0 of 0 is
// still stored and shown in the progress field, and the task need not be determinate: this one
// begins as indeterminate and gets a progress line at 3 of 10.
TEST_F(FeedTest, ProgressLineNeedsATotal) {
  auto task = registry.begin(ActivitySource::Model, activity_label::DownloadingModel{"tiny", std::nullopt},
                             ActivityKind::Indeterminate, nullptr);
  task.report_progress(0, 0);
  // Taken by value because the snapshot is a temporary that is gone at the end of this statement.
  Json item = snapshot()["live"][0];
  EXPECT_EQ(item["lineSpec"]["kind"], "running");
  EXPECT_EQ(item["progress"].dump(), R"({"done":0,"total":0})");
  EXPECT_EQ(item["kind"].dump(), R"({"kind":"task","determinate":false})");
  task.report_progress(3, 10);
  EXPECT_EQ(snapshot()["live"][0]["lineSpec"].dump(),
            R"({"kind":"progress","label":{"kind":"downloading_model","name":"tiny","bytes":null},"done":3,"total":10})");
  task.finish(ActivityOutcome::Ok);
}

// Covers the JSON form of each label and notice listed, including the largest 32-bit and 64-bit
// unsigned counts, which must come out as exact integers and not as negative or rounded numbers.
// An absent byte count is written as null, not left out.
TEST(FeedJson, LabelsAndPasteNotices) {
  namespace L = activity_label;
  namespace P = paste_notice;
  const std::vector<std::pair<ActivityLabel, std::string>> cases = {
      {L::Syncing{"Work"}, R"({"kind":"syncing","vault":"Work"})"},
      {L::SyncingAssets{}, R"({"kind":"syncing_assets"})"},
      {L::Exporting{"n"}, R"({"kind":"exporting","name":"n"})"},
      {L::Importing{"n"}, R"({"kind":"importing","name":"n"})"},
      {L::ImportingVault{}, R"({"kind":"importing_vault"})"},
      {L::FilesNotImported{3}, R"({"kind":"files_not_imported","count":3})"},
      {L::UnsavedChangesFound{"a/b"}, R"({"kind":"unsaved_changes_found","note":"a/b"})"},
      {L::Capture{4294967295u, 0}, R"({"kind":"capture","filed":4294967295,"skipped":0})"},
      {L::Transcribing{"m"}, R"({"kind":"transcribing","name":"m"})"},
      {L::Listening{"m"}, R"({"kind":"listening","name":"m"})"},
      {L::DownloadingModel{"small", 18446744073709551615ull},
       R"({"kind":"downloading_model","name":"small","bytes":18446744073709551615})"},
      {L::DownloadingDetector{42}, R"({"kind":"downloading_detector","bytes":42})"},
      {L::Paste{P::Resized{4000, 3000, 2000, 1500, 123}},
       R"({"kind":"paste","notice":{"kind":"resized","from_width":4000,"from_height":3000,"to_width":2000,)"
       R"("to_height":1500,"saved_bytes":123}})"},
      {L::Paste{P::MetadataRemoved{}}, R"({"kind":"paste","notice":{"kind":"metadata_removed"}})"},
      {L::Paste{P::MetadataKept{P::MetadataKeptCause::UnsupportedType}},
       R"({"kind":"paste","notice":{"kind":"metadata_kept","cause":"unsupported_type"}})"},
      {L::Paste{P::MetadataKept{P::MetadataKeptCause::UnreadableWebp}},
       R"({"kind":"paste","notice":{"kind":"metadata_kept","cause":"unreadable_webp"}})"},
      {L::Paste{P::Reused{"assets/a.png"}}, R"({"kind":"paste","notice":{"kind":"reused","path":"assets/a.png"}})"},
      {L::Paste{P::Converted{std::nullopt}}, R"({"kind":"paste","notice":{"kind":"converted","saved_bytes":null}})"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(activity_label_json(label).dump(), expected);
}

TEST(FeedJson, SourceNames) {
  const char* names[] = {"sync_round", "asset_transfer", "import", "export",     "note_export",
                         "paste",      "capture",        "recovery", "transcribe", "model"};
  // The cast ties the table to the declaration order of the enum, so inserting or moving a source
  // means updating the names at the same position.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(activity_source_name(static_cast<ActivitySource>(i)), names[i]);
}

}  // namespace
}  // namespace tovel
