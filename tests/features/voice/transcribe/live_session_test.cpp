// A live session with the loudness cutter and a decoder double (whisper.cpp cannot be made to fail or
// hang on demand): the last short frame at finish, padding and offsets, failures and a stuck decoder.
#include "features/voice/transcribe/live_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "features/voice/engine/audio.hpp"

namespace tovel::voice {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> frames(std::string_view pattern, std::size_t tail = 0) {
  std::vector<std::int16_t> out;
  for (const char c : pattern) {
    for (std::size_t i = 0; i < kLiveFrameSamples; ++i) out.push_back(c == 'S' ? (i % 2 ? 3'000 : -3'000) : 0);
  }
  for (std::size_t i = 0; i < tail; ++i) out.push_back(i % 2 ? 3'000 : -3'000);
  return out;
}

struct Reports final : LiveReports {
  std::mutex mutex;
  std::vector<std::string> failures;
  void heard(const std::vector<TranscriptSegment>&) override {}
  void failed(const VoiceReasonSpec& r) override {
    std::lock_guard lock(mutex);
    failures.push_back(r.message());
  }
  void busy(bool) override {}
};

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Answers one segment per utterance at its offset; records what it was given.
struct FakeDecoder final : UtteranceDecoder {
  std::shared_ptr<std::vector<std::size_t>> lengths = std::make_shared<std::vector<std::size_t>>();
  std::optional<VoiceReasonSpec> fail;
  std::function<void()> before;
  std::expected<std::vector<TranscriptSegment>, VoiceReasonSpec> decode(const std::vector<float>& samples,
                                                                        std::uint64_t offset_ms) override {
    if (before) before();
    lengths->push_back(samples.size());
    if (fail) return std::unexpected(*fail);
    return std::vector<TranscriptSegment>{
        TranscriptSegment{"words", std::nullopt, std::nullopt, offset_ms, offset_ms + 500, false}};
  }
};

TEST(LiveSession, FinishingInsideAnUtteranceDecodesItsShortLastFrame) {
  Reports reports;
  auto decoder = std::make_unique<FakeDecoder>();
  auto lengths = decoder->lengths;
  LiveSession session(std::make_unique<LoudnessCutter>(), std::move(decoder), reports);
  session.push(frames("....SS"));
  session.push(frames("S", 1'000));
  const auto done = session.finish();
  ASSERT_EQ(done.outcome, DecoderState::Outcome::Done);
  ASSERT_EQ(done.segments.size(), 1u);
  EXPECT_EQ(done.segments[0].start_ms, 100u);  // one silent frame went before the three kept
  ASSERT_EQ(lengths->size(), 1u);
  EXPECT_EQ((*lengths)[0], kMinWhisperSamples);  // 0.62 s of audio, padded to 1.1 s
}

TEST(LiveSession, ADecoderFailureIsTheSessionsAnswer) {
  Reports reports;
  auto decoder = std::make_unique<FakeDecoder>();
  decoder->fail = engine_failed("no memory");
  LiveSession session(std::make_unique<LoudnessCutter>(), std::move(decoder), reports);
  session.push(frames("SS......."));
  const auto out = session.finish();
  EXPECT_EQ(out.outcome, DecoderState::Outcome::Failed);
  ASSERT_TRUE(out.reason);
  EXPECT_EQ(out.reason->message(), "the speech engine failed: no memory");
  EXPECT_EQ(reports.failures, (std::vector<std::string>{"the speech engine failed: no memory"}));
}

TEST(LiveSession, ADecoderStuckPastTheFinishWaitIsStopped) {
  Reports reports;
  FakeClock clock;
  auto gate = std::make_shared<Gate>();
  auto decoder = std::make_unique<FakeDecoder>();
  decoder->before = [&clock, gate] {
    clock.advance(kLiveFinishWait + 1s);  // the decoder takes longer than the wait
    gate->wait();
  };
  LiveSession session(std::make_unique<LoudnessCutter>(), std::move(decoder), reports, clock);
  session.push(frames("SS"));
  const auto out = session.finish();
  EXPECT_EQ(out.outcome, DecoderState::Outcome::Failed);
  ASSERT_TRUE(out.reason);
  EXPECT_EQ(out.reason->message(), "the speech engine failed: the speech engine did not finish in time");
  EXPECT_EQ(session.state().outcome(), DecoderState::Outcome::Stopped);
  gate->release();  // the decoder then sees the stop flag and ends on its own
}

}  // namespace
}  // namespace tovel::voice
