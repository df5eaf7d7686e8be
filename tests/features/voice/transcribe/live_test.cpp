// The live link and sink over a live record the test registers (the recorder fills it when a live job
// starts): heard lines, partial text, the busy flag, and the calls that must change nothing.
#include "features/voice/transcribe/live.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "transcribe_support.hpp"

namespace tovel::voice {
namespace {

using namespace std::chrono_literals;
using namespace tovel::voice::testing;

TranscriptSegment seg(std::string text) {
  return TranscriptSegment{std::move(text), std::nullopt, std::nullopt, 0, 900, false};
}

// Hands the sink the same link and capture id as the record placed in the transcriber, which is
// how the sink's calls find their record. No live thread runs, so the tests play its part and the
// recorder's.
struct LiveRig {
  TranscribeApp app;
  FakeClock clock;
  std::vector<std::function<void()>> held;
  std::shared_ptr<LiveLink> link = std::make_shared<LiveLink>();
  std::uint64_t capture = next_capture_id();
  // Has to stay below app, clock, held, link and capture: members are initialised in declaration
  // order, and building the sink reads them.
  LiveSink sink{app.h.app(), link, capture, clock,
                [this](std::function<void()> body) {
                  // Held emits are stored and no test here runs them, so an event is seen only
                  // when the limiter lets a change out on the caller's thread.
                  held.push_back(std::move(body));
                  return true;
                },
                [](DraftLimiter::Instant) {}};

  LiveRig() {
    std::lock_guard lock(app.transcriber->mutex);
    app.transcriber->live = LiveRecord{.vault_id = app.id,
                                       .path = "assets/a.ogg",
                                       .operation_id = "listen-" + std::to_string(next_operation_number()),
                                       .language = "en",
                                       .link = link,
                                       .capture_id = capture};
    // Set together with live under the same lock; finish_live_capture is expected to clear both.
    app.transcriber->busy = true;
  }
  // Returns a copy, so it can be read after the lock is released. The record must exist, since
  // reading an empty optional is undefined.
  LiveRecord record() {
    std::lock_guard lock(app.transcriber->mutex);
    return *app.transcriber->live;
  }
};

TEST(LiveSink, HeardPartialAndBusyReachTheRecordAndTheState) {
  LiveRig rig;
  // Drops events left from the setup, so the counts below belong to the sink's calls.
  rig.app.h.take_events();
  rig.sink.heard({seg("  "), seg("[Music]")});
  EXPECT_TRUE(rig.record().transcript.lines.empty());
  EXPECT_EQ(rig.app.transcript_events(), 0u);  // nothing added and no partial text: nothing announced

  rig.sink.partial("  hel ");
  EXPECT_EQ(rig.record().partial, "hel");
  EXPECT_EQ(rig.app.transcript_events(), 1u);
  // Moves past the limiter's interval. Without this the next change would be held, and a held emit
  // is never run here, so its event would not be counted.
  rig.clock.advance(2s);
  rig.sink.heard({seg("hello comma there")});
  EXPECT_EQ(rig.record().partial, "");  // new segments clear the partial text
  EXPECT_EQ(rig.record().transcript.lines, (std::vector<std::string>{"hello, there"}));
  EXPECT_EQ(rig.app.transcript_events(), 1u);
  rig.clock.advance(2s);
  rig.sink.busy(true);
  rig.sink.busy(true);  // unchanged: nothing
  EXPECT_TRUE(rig.record().busy);
  EXPECT_EQ(rig.app.transcript_events(), 1u);

  const auto state = rig.app.state("assets/a.ogg").value;
  // The record's busy flag shows as pending, and the partial text cleared by the last heard call
  // shows as an empty volatile.
  EXPECT_EQ(state["phase"],
            (Json{{"phase", "listening"}, {"heard", {"hello, there"}}, {"volatile", ""}, {"pending", true}}));
  EXPECT_EQ(state["operationId"], rig.record().operation_id);

  // A cancel with the live operation id gives the link up.
  EXPECT_TRUE(rig.app.h.invoke("voice_transcribe_cancel", {{"operationId", rig.record().operation_id}}).ok);
  EXPECT_TRUE(rig.link->failed());
  EXPECT_EQ(rig.link->reason(), LiveReason{LiveGivenUp{}});
  rig.sink.heard({seg("more words")});  // ignored once the link failed
  EXPECT_EQ(rig.record().transcript.lines.size(), 1u);
  rig.link->fail(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::HelperStopped));
  EXPECT_EQ(rig.link->reason(), LiveReason{LiveGivenUp{}});  // the first reason wins
  {
    // With no live thread to release the record, the test frees the transcriber itself.
    std::lock_guard lock(rig.app.transcriber->mutex);
    rig.app.transcriber->busy = false;
  }
}

TEST(LiveSink, ALateHeardAfterTheRecordWentChangesNothing) {
  LiveRig rig;
  finish_live_capture(rig.app.h.app(), rig.capture);
  {
    std::lock_guard lock(rig.app.transcriber->mutex);
    EXPECT_FALSE(rig.app.transcriber->live);
    EXPECT_FALSE(rig.app.transcriber->busy);
    // Another job's record holds the slot now.
    rig.app.transcriber->live =
        LiveRecord{.vault_id = rig.app.id, .path = "assets/b.ogg", .capture_id = rig.capture + 1};
  }
  rig.app.h.take_events();
  // The slot's record now has the sink's capture id plus one, so these three calls find no record
  // of their own and must leave the other job's alone.
  rig.sink.heard({seg("late words")});
  rig.sink.partial("late");
  rig.sink.busy(true);
  // record() takes the mutex itself, so the copy is made before the lock further down.
  const LiveRecord other = rig.record();
  EXPECT_TRUE(other.transcript.lines.empty());
  EXPECT_EQ(other.partial, "");
  EXPECT_FALSE(other.busy);
  EXPECT_EQ(rig.app.transcript_events(), 0u);
  std::lock_guard lock(rig.app.transcriber->mutex);
  rig.app.transcriber->live.reset();
}

TEST(LiveHandOver, StoppingWaitsForTheRecordUnlessItSettles) {
  LiveRig rig;
  {
    std::lock_guard lock(rig.app.transcriber->mutex);
    rig.app.transcriber->live->settling = true;
  }
  {
    tovel::testing::LogCapture log;
    // With a wait of 0 ms, a call that did wait for the record would run out at once and show up
    // in the log count.
    stop_live_transcription(rig.app.h.app(), rig.app.id, "assets/a.ogg", 0ms);  // settling: at once, no Abandon
    EXPECT_EQ(log.count("did not stop in time"), 0u);
    stop_live_transcription(rig.app.h.app(), rig.app.id, "assets/b.ogg", 0ms);  // another recording: nothing
    EXPECT_EQ(log.count("did not stop in time"), 0u);
  }
  {
    std::lock_guard lock(rig.app.transcriber->mutex);
    rig.app.transcriber->live->settling = false;
  }
  // The live thread's part: on Abandon it releases the record.
  std::thread live([&] {
    // Other messages are skipped, and the loop also ends once the link is closed and drained.
    while (auto m = rig.link->receive()) {
      if (std::holds_alternative<live_message::Abandon>(*m)) {
        finish_live_capture(rig.app.h.app(), rig.capture);
        return;
      }
    }
  });
  // The hour is far longer than the test may take, so returning promptly shows that the wait ended
  // because the record went, not because time ran out.
  stop_live_transcription(rig.app.h.app(), rig.app.id, "assets/a.ogg", std::chrono::hours(1));
  live.join();
  std::lock_guard lock(rig.app.transcriber->mutex);
  EXPECT_FALSE(rig.app.transcriber->live);
}

TEST(LiveHandOver, AnUnsettledRecordingIsQueuedAndASettledOnesRowRemoved) {
  LiveRig rig;
  rig.app.write_speech("assets/a.ogg");
  // What the engine answers for the file job queued below, whose single call is counted at the
  // end.
  rig.app.engine->segments = {speech("Hello there.", 0, 900)};
  rig.app.put_row("assets/a.ogg", TranscriptJob{TranscriptPhase::Running, std::nullopt, std::nullopt, true, false});
  // Takes the live record away along with the row, so nothing live holds the transcriber when the
  // file is queued next.
  remove_live_running_row(rig.app.h.app(), rig.app.id, "assets/a.ogg", rig.capture);
  EXPECT_FALSE(rig.app.row("assets/a.ogg"));
  {
    std::lock_guard lock(rig.app.transcriber->mutex);
    EXPECT_FALSE(rig.app.transcriber->live);
  }
  queue_claimed_recording(rig.app.h.app(), rig.app.id, "assets/a.ogg", std::nullopt);
  rig.app.transcriber->wait_until_idle();
  EXPECT_EQ(rig.app.engine->calls, 1);
  EXPECT_EQ(rig.app.row("assets/a.ogg").value().phase, TranscriptPhase::AwaitingCommit);  // captured here
}

TEST(LiveHandOver, ARecordingWhoseModelIsMissingIsNotQueuedAndStartsNoDownload) {
  TranscribeApp app;
  app.write_speech("assets/a.ogg");
  // The missing model must stop the file before the queue: no fetch, no engine call, no row and
  // nothing left waiting.
  app.engine->answer = ModelCheck{ModelCheck::Kind::NotReady, "", "tiny", ModelReadiness::missing(), {}};
  queue_claimed_recording(app.h.app(), app.id, "assets/a.ogg", std::nullopt);
  app.transcriber->wait_until_idle();
  EXPECT_TRUE(app.engine->fetched.empty());
  EXPECT_EQ(app.engine->calls, 0);
  EXPECT_FALSE(app.row("assets/a.ogg"));
  std::lock_guard lock(app.transcriber->mutex);
  EXPECT_TRUE(app.transcriber->queue.empty());
}

TEST(LiveLink, MessagesInOrderUntilClosed) {
  LiveLink link;
  link.send(live_message::Samples{{1, 2}});
  link.send(live_message::Finish{"assets/a.ogg"});
  // Closing refuses later messages but keeps the two already sent, which are still received in
  // order.
  link.close();
  link.send(live_message::Abandon{});  // after the close: dropped
  auto first = link.receive();
  ASSERT_TRUE(first && std::holds_alternative<live_message::Samples>(*first));
  auto second = link.receive();
  ASSERT_TRUE(second && std::holds_alternative<live_message::Finish>(*second));
  EXPECT_EQ(std::get<live_message::Finish>(*second).path, "assets/a.ogg");
  // Once closed and drained, receive answers empty instead of blocking, which lets a receiving
  // loop end.
  EXPECT_FALSE(link.receive());
}

}  // namespace
}  // namespace tovel::voice
