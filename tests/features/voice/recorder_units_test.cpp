// The recorder's pure parts: file names, journal days, the converter to 48 kHz mono, the choice of
// a capture configuration, the meter arithmetic and the capture channel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/voice/recorder/capture_channel.hpp"
#include "features/voice/recorder/microphone.hpp"
#include "features/voice/recorder/recorder.hpp"
#include "features/voice/recorder/recording_names.hpp"
#include "features/voice/recorder/sample_converter.hpp"

namespace tovel::voice::testing {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(RecordingNames, FileNamesParseIntoStemAndNumber) {
  // The number is what follows a 21-byte stem and a dash, and it must fit 32 bits: 4294967295
  // parses, while 4294967296 leaves the name whole, less its .ogg, with number 0. A plus sign and
  // leading zeros are accepted. The extension is matched by case, so .OGG is not even cut off.
  struct Case {
    std::string_view name;
    std::string stem;
    std::uint32_t n;
  } cases[] = {
      {"voice-20260301-091500-3.ogg", "voice-20260301-091500", 3},
      {"voice-20260301-091500.ogg", "voice-20260301-091500", 0},
      {"voice-20260301-091500-007.ogg", "voice-20260301-091500", 7},
      {"voice-20260301-091500-+12.ogg", "voice-20260301-091500", 12},
      {"voice-20260301-091500-4294967295.ogg", "voice-20260301-091500", 4294967295u},
      {"voice-20260301-091500-4294967296.ogg", "voice-20260301-091500-4294967296", 0},
      {"voice-20260301-091500-99999999999.ogg", "voice-20260301-091500-99999999999", 0},
      {"voice-20260301-091500-x.ogg", "voice-20260301-091500-x", 0},
      {"voice-20260301-091500-.ogg", "voice-20260301-091500-", 0},
      {"voice-20260301-091500--5.ogg", "voice-20260301-091500--5", 0},
      {"voice-20260301-091500-2.OGG", "voice-20260301-091500-2.OGG", 0},
      {"memo-1.ogg", "memo-1", 0},
      {"voice-20260301-09150\xC3\xA9-1.ogg", "voice-20260301-09150\xC3\xA9-1", 0},  // byte 21 inside a character
  };
  for (const auto& c : cases) {
    const auto [stem, n] = parse_recording_file_name(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(n, c.n) << c.name;
  }
}

TEST(RecordingNames, StemIsUtcSecondsAndTheDayFollowsTheDeviceOffset) {
  EXPECT_EQ(recording_stem(at(2026, 3, 1, 9, 15, 0) + milliseconds(999)), "voice-20260301-091500");
  // Times before 1970 are held at the epoch; plain arithmetic would give 23:59:55 on 31 December
  // 1969.
  EXPECT_EQ(recording_stem(system_clock::time_point(seconds(-5))), "voice-19700101-000000");
  // The offset is in minutes, and a missing one means UTC. 23:30 plus 60 minutes is 00:30 of the
  // next day, and 00:30 less 60 minutes is 23:30 on 28 February, as 2026 has no leap day.
  struct Case {
    sys_seconds now;
    std::optional<std::int32_t> offset;
    std::string day;
  } cases[] = {
      {at(2026, 3, 1, 9, 15, 0), std::nullopt, "2026-03-01"},
      {at(2026, 3, 1, 23, 30, 0), 60, "2026-03-02"},
      {at(2026, 3, 1, 0, 30, 0), -60, "2026-02-28"},
      {at(2024, 12, 31, 23, 59, 59), 1, "2025-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(day_at_offset(c.now, c.offset), c.day) << c.day;
}

TEST(SampleConverter, ValuesRoundHalfAwayFromZeroAndAreLimited) {
  // Floats are scaled by 32,768 before rounding: 0.5 gives 16,384, while 1.0 gives 32,768, one too
  // many for 16 bits, and is limited to 32,767. Inputs written as n / 32768 land on the halves
  // that show the rounding rule: 2.5 becomes 3 and -2.5 becomes -3.
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{0.5f, 16384},          {1.0f, 32767},          {-1.0f, -32768}, {2.0f, 32767},
               {2.5f / 32768, 3},      {-2.5f / 32768, -3},    {1.5f / 32768, 2}, {0.0f, 0},
               {-0.25f / 32768, 0}};
  for (const auto& c : cases) {
    SampleConverter conv(1, 48'000);
    // The first frame just primes the converter, so a value needs a second frame before it comes
    // out. Both are equal, which keeps interpolation out of the result.
    const float pair[] = {c.in, c.in};
    const auto out = conv.push(std::span<const float>(pair));
    ASSERT_EQ(out.size(), 1u) << c.in;
    EXPECT_EQ(out[0], c.out) << c.in;
  }
  struct UCase {
    std::uint16_t in;
    std::int16_t out;
  } unsigned_cases[] = {{32768, 0}, {65535, 32767}, {0, -32768}, {32769, 1}};
  for (const auto& c : unsigned_cases) {
    SampleConverter conv(1, 48'000);
    const std::uint16_t pair[] = {c.in, c.in};
    const auto out = conv.push(std::span<const std::uint16_t>(pair));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.out) << c.in;
  }
}

TEST(SampleConverter, At48kHzTheFirstSampleOnlyPrimesAndTheRestPassesThrough) {
  std::vector<std::int16_t> first(480), second(480);
  for (std::size_t i = 0; i < 480; ++i) {
    // For i below 244 the unsigned subtraction wraps; the cast to 16 bits brings back the negative
    // value, -9000 at i = 0.
    first[i] = static_cast<std::int16_t>(i * 37 - 9000);
    second[i] = static_cast<std::int16_t>(12000 - i * 11);
  }
  // Exactly N − 1 outputs, each the input before it.
  SampleConverter fresh(1, 48'000);
  auto out = fresh.push(std::span<const std::int16_t>(first));
  ASSERT_EQ(out.size(), 479u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], first[i]) << i;
  // The converter keeps the last input across calls, so the second push returns a full 480:
  // first[479], then second[0] to second[478], with second[479] held for a later call.
  out = fresh.push(std::span<const std::int16_t>(second));
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[0], first[479]);
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i], second[i - 1]) << i;
}

TEST(SampleConverter, Stereo44100IsMixedDownAndStretchedTo48000) {
  // A second of frames after the first: 48,000 outputs, each the mean of its channels.
  std::vector<std::int16_t> frames;
  // The first frame primes and the 44,100 after it span one second, hence 48,000 outputs. A
  // converter that took one channel would give 1000 or 3000 instead of the mean, 2000.
  for (int i = 0; i < 44'101; ++i) {
    frames.push_back(1000);
    frames.push_back(3000);
  }
  SampleConverter whole(2, 44'100);
  const auto out = whole.push(std::span<const std::int16_t>(frames));
  ASSERT_EQ(out.size(), 48'000u);
  for (auto v : out) ASSERT_EQ(v, 2000);

  // A ramp on the left channel only: output k sits at input time k × 44100 / 48000.
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 441; ++i) {
    ramp.push_back(static_cast<std::int16_t>(i * 64));
    ramp.push_back(0);
  }
  SampleConverter again(2, 44'100);
  const auto r = again.push(std::span<const std::int16_t>(ramp));
  // 440 × 48,000 / 44,100 is about 478.9, so output 478 is the last inside the input. Output 100,
  // for example, sits at 91.875 input samples and should be near 2940.
  ASSERT_EQ(r.size(), 479u);  // 440 steps of 44.1 kHz cover outputs 0 to 478 of 48 kHz
  for (std::size_t k = 0; k < r.size(); ++k) {
    const double t = static_cast<double>(k) * 44'100 / 48'000;  // in input samples
    ASSERT_NEAR(r[k], t * 32, 1.0) << k;                       // (i × 64 + 0) / 2
  }
}

TEST(SampleConverter, AFrameCutByABufferIsCompletedByTheNext) {
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 300; ++i) {
    frames.push_back(static_cast<std::int16_t>(i * 50));
    frames.push_back(static_cast<std::int16_t>(-i * 20));
  }
  SampleConverter whole(2, 32'000);
  const auto expected_span = whole.push(std::span<const std::int16_t>(frames));
  const std::vector<std::int16_t> expected(expected_span.begin(), expected_span.end());
  SampleConverter split(2, 32'000);
  std::vector<std::int16_t> got;
  std::size_t pos = 0;
  // Frames are two samples long, so the odd sizes cut between left and right: the first push
  // leaves a left sample waiting, the next completes it and leaves another. A converter that
  // dropped the half frame would swap the channels from there on. The sizes add up to the 600
  // samples.
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{301}, std::size_t{289}}) {
    const auto out = split.push(std::span<const std::int16_t>(frames).subspan(pos, size));
    got.insert(got.end(), out.begin(), out.end());
    pos += size;
  }
  ASSERT_EQ(pos, frames.size());
  EXPECT_EQ(got, expected);
}

TEST(CaptureConfig, ChoiceFollowsMonoThen48ThenFallbacks) {
  using F = SampleFormat;
  // Ranges are ranked, not taken in list order: in the first case mono wins though stereo is
  // listed before it. A range that includes 48 kHz gives that rate, then 44.1 kHz is tried, then
  // the maximum, so 8000 to 32,000 gives 32,000. An unconvertible format loses to a convertible
  // one even when it is mono, and becomes an error if nothing else is offered.
  struct Case {
    std::string name;
    std::vector<ConfigRange> ranges;
    std::optional<CaptureConfig> config;
    std::string error;
  } cases[] = {
      {"mono 48 kHz first", {{2, 8000, 96000, F::I16, "S16_LE"}, {1, 8000, 96000, F::F32, "FLOAT_LE"}},
       CaptureConfig{1, 48'000, F::F32}, ""},
      {"mono without 48 kHz: the best range at 44.1 kHz", {{1, 8000, 44100, F::I16, "S16_LE"}},
       CaptureConfig{1, 44'100, F::I16}, ""},
      {"neither: the maximum", {{2, 8000, 32000, F::U16, "U16_LE"}}, CaptureConfig{2, 32'000, F::U16}, ""},
      {"stereo only, 48 kHz in range", {{2, 44100, 48000, F::I16, "S16_LE"}}, CaptureConfig{2, 48'000, F::I16}, ""},
      {"an unconvertible format ranks last", {{1, 8000, 96000, F::Other, "S32_LE"}, {2, 8000, 96000, F::I16, "S16_LE"}},
       CaptureConfig{2, 48'000, F::I16}, ""},
      {"no range", {}, std::nullopt, "No supported configuration"},
      {"only unconvertible", {{4, 8000, 96000, F::Other, "S32_LE"}}, std::nullopt, "unsupported input 4 × S32_LE"},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_capture_config(c.ranges);
    if (c.config) {
      ASSERT_TRUE(std::holds_alternative<CaptureConfig>(chosen)) << c.name;
      EXPECT_EQ(std::get<CaptureConfig>(chosen), *c.config) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<MicrophoneError>(chosen)) << c.name;
      EXPECT_EQ(std::get<MicrophoneError>(chosen).text, c.error) << c.name;
      EXPECT_EQ(std::get<MicrophoneError>(chosen).message(), "the microphone could not be opened: " + c.error);
    }
  }
}

TEST(RecordingMeterArithmetic, RemainingTimeShowsOnlyInTheLastMinute) {
  // Remaining time is the room left in whole seconds of 4077 bytes, less the audio not yet
  // flushed. In the fifth case the room is 59 s and (96,000 - 48,000) / 48,000 = 1 s is unflushed,
  // so 58,000 ms remain. The fourth is one byte short of 60 s and shows 59,000, where the third
  // shows nothing. The last is capped and gives 0 despite its room.
  struct Case {
    std::uint64_t samples, at_flush, bytes, cap;
    bool capped;
    std::uint64_t elapsed;
    std::optional<std::uint64_t> remaining;
  } cases[] = {
      {0, 0, 96, kRecordingSizeCap, false, 0, std::nullopt},
      {4800, 0, 96, kRecordingSizeCap, false, 100, std::nullopt},
      // 60 s of room: 60 × 4077 bytes beyond the flushed ones and the reserve.
      {48'000, 48'000, 1000, 1000 + 81 + 60 * 4077, false, 1000, std::nullopt},
      {48'000, 48'000, 1000, 1000 + 81 + 59 * 4077 + 4076, false, 1000, 59'000},
      {96'000, 48'000, 1000, 1000 + 81 + 59 * 4077, false, 2000, 58'000},
      {96'000, 48'000, 1000, 500, false, 2000, 0},  // no room: one second, less the unflushed
      {480, 0, 96, 1000 + 81 + 10 * 4077, false, 10, 9'990},
      {480, 0, 96, kRecordingSizeCap, true, 10, 0},
  };
  for (const auto& c : cases) {
    const auto r = meter_reading(c.samples, c.at_flush, c.bytes, c.cap, c.capped);
    EXPECT_EQ(r.elapsed_ms, c.elapsed) << c.samples << " " << c.cap;
    EXPECT_EQ(r.remaining_ms, c.remaining) << c.samples << " " << c.cap;
  }
}

TEST(RecordingMeterArithmetic, CancelAsksForConfirmationAfterFiveSeconds) {
  for (auto [elapsed, confirm] : {std::pair{0ull, false}, {4999ull, false}, {5000ull, true}, {60000ull, true}}) {
    RecordingView view;
    view.elapsed_ms = elapsed;
    EXPECT_EQ(view.confirm_cancel(), confirm) << elapsed;
  }
}

TEST(CaptureChannel, DeliversInOrderAndReadsFinishOnceEverySenderIsGone) {
  auto [sender, receiver] = make_capture_channel();
  CaptureSender other = sender;
  std::thread producer([s = std::move(other)]() mutable {
    for (std::int16_t i = 0; i < 100; ++i) s.send(CaptureMessage{CaptureMessage::Kind::Samples, {i}});
    s.send(CaptureMessage{CaptureMessage::Kind::Fault, {}});
  });
  // Joining before the first receive means the channel must take all 101 messages with nobody
  // reading. It also ends the producer's copy of the sender, leaving the one in this scope.
  producer.join();
  for (std::int16_t i = 0; i < 100; ++i) {
    const auto m = receiver.receive();
    ASSERT_EQ(m.kind, CaptureMessage::Kind::Samples);
    ASSERT_EQ(m.samples, std::vector<std::int16_t>{i});
  }
  EXPECT_EQ(receiver.receive().kind, CaptureMessage::Kind::Fault);
  // With the last sender gone, an empty channel yields Finish, which nobody sent. The moved-from
  // other is still in scope and must not count as a sender.
  sender.reset();
  EXPECT_EQ(receiver.receive().kind, CaptureMessage::Kind::Finish);
}

TEST(CaptureChannel, SendingAfterTheReceiverWentFails) {
  auto [sender, receiver] = make_capture_channel();
  EXPECT_TRUE(sender.send(CaptureMessage{CaptureMessage::Kind::Samples, {1}}));
  { auto gone = std::move(receiver); }
  // The receiver was moved into a block and destroyed there; the emptied object left in this scope
  // must not keep the channel open. The false result is how a sender learns that nobody reads.
  EXPECT_FALSE(sender.send(CaptureMessage{CaptureMessage::Kind::Samples, {2}}));
}

}  // namespace
}  // namespace tovel::voice::testing
