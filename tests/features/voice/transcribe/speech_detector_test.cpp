// The speech detector through whisper.cpp's voice activity detection, over a generated detector file
// that judges loud windows speech: frame verdicts, the keep rule, a detector that does not load, and the
// background download a session without the file starts (once, however many sessions open meanwhile).
#include <gtest/gtest.h>

#include <cmath>

#include "../engine/engine_support.hpp"
#include "../engine/tiny_model.hpp"
#include "../support.hpp"
#include "features/voice/transcribe/live_whisper.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;

std::vector<std::int16_t> tone(std::size_t samples, double amplitude) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 48'000.0));
  }
  return out;
}

struct QuietReports final : LiveReports {
  void heard(const std::vector<TranscriptSegment>&) override {}
  void failed(const VoiceReasonSpec&) override {}
  void busy(bool) override {}
};

TEST(SpeechDetector, JudgesTheWindowsEachFrameCompletes) {
  tovel::testing::TempDir dir("tovel-detector");
  const fs::path file = dir.path() / "ggml-silero.bin";
  write_tiny_speech_detector(file);
  auto detector = load_speech_detector(file);
  ASSERT_TRUE(detector) << detector.error().message();
  UtteranceCutter& cutter = **detector;

  // A 100 ms frame is 1,600 samples at 16 kHz: three whole 512-sample windows, 64 samples carried.
  const std::vector<std::int16_t> silence(kLiveFrameSamples, 0);
  const auto loud = tone(kLiveFrameSamples, 8'000);
  struct Step {
    const std::vector<std::int16_t>* frame;
    std::uint64_t windows;
  };
  // A window that straddles a change is judged by its start: one after the sound stops still hears it,
  // the first after the sound starts does not yet.
  const std::vector<Step> steps = {{&silence, 0}, {&loud, 3}, {&loud, 3}, {&silence, 1}, {&silence, 0}, {&loud, 2}};
  std::vector<FrameRecord> records;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto record = cutter.classify(*steps[i].frame, frame_rms(*steps[i].frame));
    ASSERT_TRUE(record) << i << ": " << record.error().message();
    EXPECT_EQ(record->speech_windows, steps[i].windows) << i;
    EXPECT_EQ(record->speech, steps[i].windows > 0) << i;
    EXPECT_DOUBLE_EQ(record->rms, frame_rms(*steps[i].frame)) << i;
    records.push_back(*record);
  }
  // Kept with at least four speech windows.
  EXPECT_FALSE(cutter.keep(std::span(records).first(2)));
  EXPECT_TRUE(cutter.keep(std::span(records).first(3)));

  const fs::path garbage = dir.path() / "garbage.bin";
  tovel::testing::spit(garbage, std::string(4'096, 'x'));
  auto refused = load_speech_detector(garbage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VoiceReasonSpec::Kind::EngineFailed);
}

TEST(SpeechDetector, SessionsWithoutItsFileHearTheRoomWhileOneDownloadRuns) {
  tovel::testing::TempDir dir("tovel-detector-download");
  const fs::path model = dir.path() / "ggml-tiny.bin";
  write_tiny_whisper_model(model);
  const fs::path made = dir.path() / "made.bin";
  write_tiny_speech_detector(made);
  const std::string detector_bytes = read_file(made);
  fs::remove(made);
  auto gate = std::make_shared<GatedFetcher::Shared>();
  ModelStoreOptions options;
  options.make_fetcher = [gate] {
    {
      std::lock_guard lock(gate->mutex);
      ++gate->fetchers;
    }
    return std::make_unique<GatedFetcher>(gate);
  };
  auto store = ModelStore::create({catalog_row("tiny", read_file(model), "http://127.0.0.1:9/"),
                                   catalog_row("silero", detector_bytes, "http://127.0.0.1:9/",
                                               ModelKind::SpeechDetector)},
                                  dir.path(), options);
  WhisperEngine engine(store, 1);
  QuietReports reports;
  {
    tovel::testing::LogCapture log;
    for (int i = 0; i < 3; ++i) {
      auto session = open_live_session(engine, "en", "tiny", {}, true, reports);
      ASSERT_TRUE(session);
      (*session)->abandon();
    }
    const auto opened = log.matching("a whisper live session opened");
    ASSERT_EQ(opened.size(), 3u);
    for (const auto& line : opened) EXPECT_NE(line.find("Room"), std::string::npos) << line;
    gate->wait_for_request();
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->fetchers, 1);
  }
  gate->release();  // the download fails
  store->wait_idle();

  // With the file in place the session hears with the detector, which loads and judges the speech.
  write_file(dir.path() / "ggml-silero.bin", detector_bytes);
  tovel::testing::LogCapture log;
  auto session = open_live_session(engine, "en", "tiny", {}, true, reports);
  ASSERT_TRUE(session);
  const auto opened = log.matching("a whisper live session opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("Detector(" + (dir.path() / "ggml-silero.bin").string() + ")"), std::string::npos)
      << opened[0];
  EXPECT_EQ(log.count("the speech detector did not load; the live cutter hears by loudness"), 0u);
  std::vector<std::int16_t> audio(48'000 / 2, 0);
  const auto voice = tone(48'000, 8'000);
  audio.insert(audio.end(), voice.begin(), voice.end());
  (*session)->push(audio);
  const auto done = (*session)->finish();
  ASSERT_EQ(done.outcome, DecoderState::Outcome::Done);
  ASSERT_FALSE(done.segments.empty());
  EXPECT_GE(done.segments[0].start_ms, 200u);  // the detector kept the speech, not the silence before it
}

}  // namespace
}  // namespace tovel::voice
