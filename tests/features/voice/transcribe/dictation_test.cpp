// Live utterance cutting on synthetic frames: the loudness cutter's floor and verdicts, the silence
// kept before speech, cuts at a pause and at the length limit, clicks, and the last short frame.
#include "features/voice/transcribe/dictation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.hpp"

namespace tovel::voice {
namespace {

constexpr std::size_t kFrame = kLiveFrameSamples;

// A frame whose RMS is `level` (a square wave of that amplitude); 0 is digital silence.
std::vector<std::int16_t> frame(std::int16_t level, std::size_t n = kFrame) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 2 ? level : -level);
  return out;
}

// Frames of speech (S) and silence (.) as one block, with `loud` the level of speech.
std::vector<std::int16_t> frames(std::string_view pattern, std::int16_t loud = 3'000) {
  std::vector<std::int16_t> out;
  for (const char c : pattern) {
    const auto f = frame(c == 'S' ? loud : 0);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

UtteranceFramer loudness_framer() { return UtteranceFramer(std::make_unique<LoudnessCutter>()); }

TEST(LoudnessCutter, TheFloorRisesSlowlyAndFallsAtOnce) {
  LoudnessCutter cutter;
  // A steady sound 6× the floor: speech while the floor has not doubled (1.02^35 < 2 < 1.02^36).
  const double steady = 6 * kLoudnessFloorMin;
  int speech = 0;
  for (int i = 0; i < 50; ++i) {
    const auto r = cutter.classify({}, steady);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->speech, i < 36) << i;
    speech += r->speech ? 1 : 0;
  }
  EXPECT_EQ(speech, 36);
  // One quieter frame pulls the floor down to it at once; never below the minimum.
  ASSERT_TRUE(cutter.classify({}, 40.0));
  EXPECT_DOUBLE_EQ(cutter.floor(), 40.0);
  ASSERT_TRUE(cutter.classify({}, 0.0));
  EXPECT_DOUBLE_EQ(cutter.floor(), kLoudnessFloorMin);
  ASSERT_TRUE(cutter.classify({}, std::nan("")));
  EXPECT_DOUBLE_EQ(cutter.floor(), kLoudnessFloorMin * 1.02);

  const struct {
    double rms;
    bool speech;
  } at_minimum[] = {{0.0, false}, {98.303, false}, {98.304, true}, {5'000.0, true}};
  for (const auto& c : at_minimum) {
    LoudnessCutter fresh;
    EXPECT_EQ(fresh.classify({}, c.rms)->speech, c.speech) << c.rms;
  }
}

TEST(UtteranceCutting, SilenceNeverWaitsLongerThanThreeFrames) {
  tovel::testing::LogCapture log;
  auto framer = loudness_framer();
  for (int i = 0; i < 20; ++i) {
    auto cut = framer.push(frames("."));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->empty());
    EXPECT_LE(framer.buffered_frames(), 3u);
  }
  EXPECT_EQ(framer.frames_consumed(), 17u);
  EXPECT_EQ(log.count("the live cutter closed an utterance"), 0u);
}

TEST(UtteranceCutting, APauseOfSevenFramesCloses) {
  struct Case {
    const char* pattern;
    std::size_t utterances;
    std::size_t first_frames;  // of the first utterance
    std::uint64_t first_offset;
  };
  const std::vector<Case> cases = {
      {"..SSSS......SSSS", 0, 0, 0},           // six silent frames: no cut
      {"..SSSS.......SSSS", 1, 13, 0},         // seven: one utterance that includes them
      {"......SSSS.......", 1, 14, 3 * kFrame},  // three frames of silence before the speech stay
  };
  for (const auto& c : cases) {
    auto framer = loudness_framer();
    auto cut = framer.push(frames(c.pattern));
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), c.utterances) << c.pattern;
    if (c.utterances) {
      EXPECT_EQ((*cut)[0].samples.size(), c.first_frames * kFrame) << c.pattern;
      EXPECT_EQ((*cut)[0].offset, c.first_offset) << c.pattern;
    }
  }
}

TEST(UtteranceCutting, LongSpeechIsCutAtTheQuietestRecentFrame) {
  auto framer = loudness_framer();
  std::vector<std::int16_t> block;
  for (std::size_t i = 0; i < 150; ++i) {
    // Loud speech throughout; frame 130 is the quietest of the newest 30, frame 20 quieter still but older.
    const std::int16_t level = i == 130 ? 1'000 : i == 20 ? 500 : 3'000;
    const auto f = frame(level);
    block.insert(block.end(), f.begin(), f.end());
  }
  auto cut = framer.push(block);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].samples.size(), 130 * kFrame);
  EXPECT_EQ(framer.buffered_frames(), 20u);  // the quietest frame begins the next utterance
  EXPECT_EQ(framer.frames_consumed(), 130u);
}

TEST(UtteranceCutting, AClickIsClosedButNotKept) {
  tovel::testing::LogCapture log;
  auto framer = loudness_framer();
  auto cut = framer.push(frames("S......."));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
  const auto lines = log.matching("the live cutter closed an utterance");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept=false"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("frames=8"), std::string::npos) << lines[0];
}

TEST(UtteranceCutting, FinishingInsideAnUtteranceSendsTheShortLastFrame) {
  auto framer = loudness_framer();
  auto block = frames("SSS");
  const auto tail = frame(3'000, 1'000);
  block.insert(block.end(), tail.begin(), tail.end());
  auto cut = framer.push(block);
  ASSERT_TRUE(cut && cut->empty());
  auto last = framer.finish();
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].samples.size(), 3 * kFrame + 1'000);
  EXPECT_EQ((*last)[0].offset, 0u);
}

// A cutter that fails on its third frame.
class FailingCutter final : public UtteranceCutter {
 public:
  std::expected<FrameRecord, VoiceReasonSpec> classify(std::span<const std::int16_t>, double rms) override {
    if (++frames_ == 3) return std::unexpected(VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::EngineFailed, "vad"));
    return FrameRecord{0, rms, true};
  }
  bool keep(std::span<const FrameRecord>) override { return true; }

 private:
  int frames_ = 0;
};

TEST(UtteranceCutting, AClassifyFailureStopsTheBlock) {
  UtteranceFramer framer(std::make_unique<FailingCutter>());
  auto cut = framer.push(frames("SSSS"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "the speech engine failed: vad");
  EXPECT_EQ(framer.buffered_frames(), 2u);
}

}  // namespace
}  // namespace tovel::voice
