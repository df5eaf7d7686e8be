// What a live session shares with its decoder: the first failure wins, busy reports follow the
// utterances in flight, the backlog watchdog, and the finish wait read on a clock the test sets.
#include "features/voice/transcribe/decoder_state.hpp"

#include <gtest/gtest.h>

namespace tovel::voice {
namespace {

using namespace std::chrono_literals;

// Puts the three callbacks into one list of strings, so a test can compare their order as well as
// their content. heard reads the first segment, so a batch must not be empty.
struct Reports final : LiveReports {
  std::vector<std::string> calls;
  void heard(const std::vector<TranscriptSegment>& s) override { calls.push_back("heard " + s.front().text); }
  void failed(const VoiceReasonSpec& r) override { calls.push_back("failed " + r.message()); }
  void busy(bool b) override { calls.push_back(b ? "busy" : "idle"); }
};

Utterance utterance(std::size_t samples, std::uint64_t offset = 0) {
  return Utterance{std::vector<std::int16_t>(samples, 100), offset};
}

TEST(DecoderState, ReportsInOrderAndTheFirstFailureWins) {
  Reports reports;
  DecoderState state(reports);
  Backlog backlog;
  UtteranceChannel channel;
  send_utterance(state, backlog, channel, utterance(48'000));
  // The second utterance joins the first in flight, so no second "busy" is reported. The count
  // goes 1, 2, 1, 0, and "idle" comes only with the last utterance_done.
  send_utterance(state, backlog, channel, utterance(48'000, 48'000));
  state.add_segments({TranscriptSegment{"one", std::nullopt, std::nullopt, 0, 900, false}});
  state.utterance_done();
  state.utterance_done();
  state.fail(engine_failed("first"));
  state.fail(engine_failed("second"));
  // Segments that arrive after a failure are dropped, just as the second failure is.
  state.add_segments({TranscriptSegment{"late", std::nullopt, std::nullopt, 0, 900, false}});
  EXPECT_EQ(reports.calls, (std::vector<std::string>{"busy", "heard one", "idle",
                                                     "failed the speech engine failed: first"}));
  // 2 × 48,000: utterance_done does not lower the backlog, and both utterances are still in the
  // channel.
  EXPECT_EQ(backlog.pending_samples.load(), 96'000u);
  ASSERT_TRUE(channel.receive());
  ASSERT_TRUE(channel.receive());
}

TEST(DecoderState, TheBacklogWatchdogGivesUpAfterAMinute) {
  Reports reports;
  DecoderState state(reports);
  Backlog backlog;
  UtteranceChannel channel;
  send_utterance(state, backlog, channel, utterance(kLiveBacklogLimitSamples));  // exactly a minute: sent
  EXPECT_EQ(state.outcome(), DecoderState::Outcome::Running);
  // Nothing has been taken off the backlog, so a single sample more crosses the limit. This
  // utterance is not queued; the state fails, the stop flag is set and the channel closes.
  send_utterance(state, backlog, channel, utterance(1));
  EXPECT_EQ(state.outcome(), DecoderState::Outcome::Failed);
  EXPECT_TRUE(backlog.stop.load());
  EXPECT_EQ(reports.calls.back(), "failed the speech engine failed: the live transcription fell a minute behind");
  ASSERT_TRUE(channel.receive());
  EXPECT_FALSE(channel.receive());  // closed behind the first
}

TEST(DecoderState, FinishWaitsForDoneOrGivesUpAtTheDeadline) {
  Reports reports;
  FakeClock clock;
  {
    DecoderState state(reports);
    Backlog backlog;
    state.add_segments({TranscriptSegment{"one", std::nullopt, std::nullopt, 0, 900, false}});
    state.mark_done();
    // The clock has not moved, so await returns because of mark_done and not because of the
    // deadline.
    const auto done = state.await(clock, clock.steady_now() + kLiveFinishWait, backlog);
    EXPECT_EQ(done.outcome, DecoderState::Outcome::Done);
    ASSERT_EQ(done.segments.size(), 1u);
    EXPECT_FALSE(backlog.stop.load());
  }
  {
    // A decoder stuck past the wait: the clock already reads the deadline.
    DecoderState state(reports);
    Backlog backlog;
    // Taken before the clock advances, so that now equals the deadline exactly, which already
    // counts as too late. No one marks this state done, so the deadline is the only way out.
    const auto deadline = clock.steady_now() + kLiveFinishWait;
    clock.advance(kLiveFinishWait);
    const auto stuck = state.await(clock, deadline, backlog);
    EXPECT_EQ(stuck.outcome, DecoderState::Outcome::Failed);
    ASSERT_TRUE(stuck.reason);
    EXPECT_EQ(stuck.reason->message(), "the speech engine failed: the speech engine did not finish in time");
    EXPECT_TRUE(backlog.stop.load());  // the decoder is told to stop
    // The caller gets Failed with a reason, while the state itself reads Stopped.
    EXPECT_EQ(state.outcome(), DecoderState::Outcome::Stopped);
  }
}

}  // namespace
}  // namespace tovel::voice
