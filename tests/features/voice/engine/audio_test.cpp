// The pure audio steps of file transcription: decimation, padding, chunk cuts and progress.
#include "features/voice/engine/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tovel::voice {
namespace {

TEST(Decimation, AveragesGroupsOfThreeAndAShortLastGroupOverItsOwnSize) {
  struct Case {
    std::vector<std::int16_t> in;
    std::vector<float> out;
  };
  // Full scale is 32768, so -32768 becomes exactly -1. A short last group is divided by its own
  // count: 300 and 100 average to 200, where dividing by three would make the end too quiet.
  const std::vector<Case> cases = {
      {{}, {}},
      {{-32768, -32768, -32768}, {-1.0f}},
      {{3, 6, 9}, {6.0f / 32768.0f}},
      {{3, 6, 9, 300}, {6.0f / 32768.0f, 300.0f / 32768.0f}},
      {{3, 6, 9, 300, 100}, {6.0f / 32768.0f, 200.0f / 32768.0f}},
      {{32767, 32767, 32767, -32768, 0, 0}, {32767.0f / 32768.0f, -32768.0f / 3.0f / 32768.0f}},
  };
  for (const auto& c : cases) {
    const auto out = decimate_samples(c.in, 3);
    ASSERT_EQ(out.size(), c.out.size()) << c.in.size();
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << c.in.size() << " at " << i;
  }
}

TEST(Padding, ShortPiecesGrowToOnePointOneSecondsOfZerosAndLongOnesStay) {
  const std::vector<float> short_piece(10, 0.5f);
  const auto padded = pad_for_whisper(short_piece);
  // 1.1 seconds at 16 kHz.
  ASSERT_EQ(padded.size(), 17'600u);
  EXPECT_EQ(padded[9], 0.5f);
  EXPECT_EQ(padded[10], 0.0f);
  EXPECT_EQ(padded.back(), 0.0f);
  // One sample over the minimum already comes back unchanged.
  EXPECT_EQ(pad_for_whisper(std::vector<float>(17'601, 0.25f)), std::vector<float>(17'601, 0.25f));
  EXPECT_EQ(pad_for_whisper({}).size(), 17'600u);
}

// Noise everywhere (so every window has energy), with a few windows made quieter.
std::vector<float> noisy(std::size_t n) {
  std::vector<float> out(n);
  // A fixed start value gives the same noise in each run. The multiplication wraps at 32 bits,
  // which is well defined for unsigned numbers.
  std::uint32_t x = 12345;
  for (auto& v : out) {
    x = x * 1664525u + 1013904223u;
    // The top 24 bits become a fraction below 1, so values run from 0.2 to about 0.7 and never
    // reach zero.
    v = 0.2f + static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 0.5f;
  }
  return out;
}

TEST(ChunkCuts, ShortClipsAreOnePieceAndLongOnesAreCutAtTheQuietestWindow) {
  EXPECT_TRUE(plan_chunks({}).empty());
  {
    // Exactly 300 seconds at 16 kHz is still one piece; one sample more is split.
    const std::vector<float> exact(4'800'000, 0.0f);
    EXPECT_EQ(plan_chunks(exact), (std::vector<SampleRange>{{0, 4'800'000}}));
  }
  {
    // Digital silence: every window ties and the first one (270.0 s to 270.1 s) wins.
    const std::vector<float> silence(4'800'001, 0.0f);
    // The cut is the middle of the winning window: 4'320'000 + 800.
    EXPECT_EQ(plan_chunks(silence), (std::vector<SampleRange>{{0, 4'320'800}, {4'320'800, 4'800'001}}));
    // The search starts again from each cut, so the second one falls at 2 * 4'320'800. The rest is
    // under 300 seconds and stays whole.
    const std::vector<float> long_silence(10'000'000, 0.0f);
    EXPECT_EQ(plan_chunks(long_silence),
              (std::vector<SampleRange>{{0, 4'320'800}, {4'320'800, 8'641'600}, {8'641'600, 10'000'000}}));
  }
  struct Case {
    std::size_t quiet_window;  // k of the quietest window in the first piece
    std::size_t cut;
  };
  // First, inner and last of the 300 windows between 270 and 300 seconds. Window 137 starts at
  // 4'539'200 and is cut at 4'540'000.
  for (const Case c : {Case{0, 4'320'800}, Case{137, 4'320'000 + 137 * 1600 + 800}, Case{299, 4'799'200}}) {
    auto audio = noisy(4'800'001);
    const std::size_t start = 4'320'000 + c.quiet_window * 1600;
    for (std::size_t i = start; i < start + 1600; ++i) audio[i] *= 0.01f;
    // A quiet stretch just outside the searched span is never chosen.
    for (std::size_t i = 4'318'400; i < 4'320'000; ++i) audio[i] = 0.0f;
    EXPECT_EQ(plan_chunks(audio), (std::vector<SampleRange>{{0, c.cut}, {c.cut, 4'800'001}})) << c.quiet_window;
  }
}

TEST(ChunkProgress, CountsEarlierPiecesAndAShareOfTheCurrentOneRoundingDown) {
  const std::vector<SampleRange> two = {{0, 4'500'000}, {4'500'000, 6'000'000}};
  const std::vector<SampleRange> one = {{0, 4'799'999}};
  struct Case {
    const std::vector<SampleRange>* chunks;
    std::size_t index;
    std::int32_t percent;
    std::uint32_t expected;
  };
  const std::vector<SampleRange> none;
  // Half of the second piece is 4'500'000 + 750'000 of 6'000'000, or 87.5, which gives 87. For the
  // single piece, 33 percent is first cut to 1'583'999 whole samples, just under 33 percent of the
  // total, hence 32. Percentages are held to 0 to 100, an index past the end counts as done, and
  // no pieces at all give 0.
  const std::vector<Case> cases = {
      {&two, 1, 50, 87}, {&one, 0, 33, 32},  {&two, 0, 0, 0},     {&two, 0, 100, 75}, {&two, 2, 0, 100},
      {&one, 0, 150, 100}, {&one, 0, -5, 0}, {&two, 7, 40, 100}, {&none, 0, 50, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_progress(*c.chunks, c.index, c.percent), c.expected) << c.index << " " << c.percent;
  }
}

TEST(LongClips, MoreThanThirtySecondsAtSixteenKilohertz) {
  struct Case {
    std::uint64_t samples;
    bool long_clip;
  };
  // 1'440'000 samples are 30 seconds at 48 kHz, or 480'000 once decimated by three, and the limit
  // itself is not long. The largest count would expose a sum that wraps round.
  for (const Case c : {Case{0, false}, Case{1'440'000, false}, Case{1'440'001, true}, Case{1'439'999, false},
                       Case{~0ull, true}}) {
    EXPECT_EQ(is_long_clip_samples(c.samples), c.long_clip) << c.samples;
  }
}

TEST(SegmentTimes, CountFromTheChunkInTenMillisecondUnitsWithTrimmedText) {
  struct Case {
    std::uint64_t offset;
    std::string text;
    std::int64_t t0, t1;
    SpeechSegment expected;
  };
  // Times are multiplied by ten and added to the offset: 270'050 + 300 * 10 = 273'050. Negative
  // times count as zero, so -7 gives 1'000 and not 930. Text of spaces alone still makes a
  // segment, with an empty text.
  const std::vector<Case> cases = {
      {0, " Hello there. ", 5, 120, {"Hello there.", 50, 1200, {}, {}, false}},
      {270'050, "\tnext\n", 0, 300, {"next", 270'050, 273'050, {}, {}, false}},
      {1'000, "   ", -7, -1, {"", 1'000, 1'000, {}, {}, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(segment_from_times(c.offset, c.text, c.t0, c.t1), c.expected) << c.text;
}

}  // namespace
}  // namespace tovel::voice
