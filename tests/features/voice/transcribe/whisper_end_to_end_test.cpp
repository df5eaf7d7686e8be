// The worker with the real whisper.cpp engine over the generated model (every window decodes to
// " hello"): a recording becomes a sidecar, the state offers it for insertion, the commit puts it into
// the note and the state then says "done".
#include <gtest/gtest.h>

#include <fstream>

#include "../engine/tiny_model.hpp"
#include "../support.hpp"
#include "components/markdown/model.hpp"
#include "kernel/net/download.hpp"
#include "features/voice/transcribe/live_whisper.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcribe_support.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;

// Each stage is checked through what it leaves behind: the sidecar and its header, the row, the
// state's answer and the note's new content.
TEST(WhisperEndToEnd, RecordingToSidecarToNote) {
  TranscribeApp app("[voice]\nmodel = \"tiny\"\nlanguage = \"en\"\n");
  const fs::path models = app.h.root() / "models";
  fs::create_directories(models);
  const fs::path file = models / "ggml-tiny.bin";
  write_tiny_whisper_model(file);
  // The digest and size come from the file just written, so the catalogue row matches the model
  // already in the folder and no download is needed.
  ModelCatalogEntry row{"tiny", "ggml-tiny.bin", sha256_file_hex(file).value(), "http://127.0.0.1:9/",
                        fs::file_size(file), ModelKind::SpeechModel};
  // Replaces the scripted engine the fixture installed, so this has to come before the job is
  // queued; app.engine plays no part in this test.
  app.transcriber->set_engine(std::make_shared<WhisperEngine>(ModelStore::create({row}, models), 2));

  const std::string rel = "assets/voice-20240501-123000.ogg";
  app.write_speech(rel, 48'000 * 3);
  // The embed is a list item, which decides the shape of the inserted transcript checked after the
  // commit.
  const std::string note = "- ![[" + rel + "]]\n";
  tovel::testing::spit(app.root / "notes/a.md", note);
  // The fourth value is captured_here. With it set the row stays as AwaitingCommit after the
  // sidecar is written; without it the row would be deleted.
  app.run(rel, TranscriptJob{TranscriptPhase::Pending, std::nullopt, std::nullopt, true, false});

  auto sidecar = read_transcript_sidecar(app.root, rel);
  // Two checks in one: the read succeeded, and it found a sidecar.
  ASSERT_TRUE(sidecar && *sidecar);
  ASSERT_FALSE((*sidecar)->cues.empty());
  // Leaving out the first letter lets the check pass whether or not the cue text was capitalised.
  EXPECT_NE((*sidecar)->cues[0].text.find("ello"), std::string::npos) << (*sidecar)->cues[0].text;
  ASSERT_TRUE((*sidecar)->header);
  EXPECT_EQ((*sidecar)->header->engine, "whisper.cpp");
  EXPECT_EQ((*sidecar)->header->model, "tiny");
  EXPECT_EQ((*sidecar)->header->language, "en");
  EXPECT_EQ(app.row(rel).value().phase, TranscriptPhase::AwaitingCommit);

  auto state = app.state(rel);
  ASSERT_TRUE(state.ok) << state.value.dump();
  EXPECT_EQ(state.value["phase"], (Json{{"phase", "ready"}}));
  EXPECT_EQ(state.value["segments"][0]["text"], (*sidecar)->cues[0].text);
  EXPECT_TRUE(state.value["autoCommit"]);

  // The commit names the page it was made for by content hash, here that of the note exactly as
  // written above.
  const auto committed = app.h.invoke("voice_transcript_commit", {{"vaultId", app.id},
                                                                  {"relPath", rel},
                                                                  {"noteRelPath", "notes/a.md"},
                                                                  {"expectedPageHash", markdown::content_hash(note)}});
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  // The two spaces and the dash show that the cue became a child of the embed's list item, not a
  // paragraph after it.
  EXPECT_NE(committed.value["content"].get<std::string>().find("  - " + (*sidecar)->cues[0].text), std::string::npos)
      << committed.value["content"];
  state = app.state(rel);
  // The row is gone, yet the state still answers "done", so that answer does not depend on a row
  // being kept.
  EXPECT_EQ(state.value["phase"], (Json{{"phase", "done"}}));
  EXPECT_FALSE(app.row(rel));
}

}  // namespace
}  // namespace tovel::voice

namespace tovel::voice {
namespace {

// Discards the session's live reports, since these tests judge the result that finish() returns.
// The unnamed namespace keeps it apart from types of the same name in other test files.
struct QuietReports final : LiveReports {
  void heard(const std::vector<TranscriptSegment>&) override {}
  void failed(const VoiceReasonSpec&) override {}
  void busy(bool) override {}
};

TEST(WhisperEndToEnd, ALiveSessionDecodesItsUtterancesAtTheirOffsets) {
  tovel::testing::TempDir dir("tovel-live-whisper");
  const fs::path file = dir.path() / "ggml-tiny.bin";
  write_tiny_whisper_model(file);
  ModelCatalogEntry row{"tiny", "ggml-tiny.bin", sha256_file_hex(file).value(), "http://127.0.0.1:9/",
                        fs::file_size(file), ModelKind::SpeechModel};
  WhisperEngine engine(ModelStore::create({row}, dir.path()), 2);

  // The catalogue holds just "tiny", so asking for "base" is refused with a reason the caller can
  // show, before any audio is pushed.
  auto missing = open_whisper_live_decoder(engine, "en", "base", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason(), VoiceReasonSpec::unit(VoiceReasonSpec::Kind::ModelNotDownloaded));

  auto decoder = open_whisper_live_decoder(engine, "en", "tiny", {"Tovel"});
  ASSERT_TRUE(decoder) << decoder.error().message();
  QuietReports reports;
  // The session refers to reports, which is declared before it and so is destroyed after it. The
  // decoder is moved in and must not be used afterwards.
  LiveSession session(std::make_unique<LoudnessCutter>(), std::move(*decoder), reports);
  // 24,000 samples at 48 kHz are 500 ms. The utterance may keep some of that silence in front, so
  // the test asks for a start of at least 200 ms; times counted from the utterance itself would
  // start near 0.
  std::vector<std::int16_t> audio(48'000 / 2, 0);  // half a second of silence first
  const auto voice = speech_like(48'000);
  audio.insert(audio.end(), voice.begin(), voice.end());
  session.push(audio);
  const auto done = session.finish();
  ASSERT_EQ(done.outcome, DecoderState::Outcome::Done);
  ASSERT_FALSE(done.segments.empty());
  EXPECT_NE(done.segments[0].text.find("hello"), std::string::npos) << done.segments[0].text;
  EXPECT_GE(done.segments[0].start_ms, 200u);  // the utterance began after the silence it kept
}

}  // namespace
}  // namespace tovel::voice

namespace tovel::voice {
namespace {

// Three ways to end up hearing by loudness: detection turned off, no detector file, and a file
// that does not load. The speech has to come through in all three.
TEST(WhisperEndToEnd, TheSessionHearsByLoudnessWithoutAWorkingDetector) {
  tovel::testing::TempDir dir("tovel-live-detector");
  const fs::path file = dir.path() / "ggml-tiny.bin";
  write_tiny_whisper_model(file);
  const std::string garbage(4'096, 'x');
  ModelCatalogEntry model{"tiny", "ggml-tiny.bin", sha256_file_hex(file).value(), "http://127.0.0.1:9/",
                          fs::file_size(file), ModelKind::SpeechModel};
  // The digest stays empty here because it is filled in below, once the garbage bytes have been
  // written and hashed.
  ModelCatalogEntry detector{"silero", "ggml-silero.bin", "", "http://127.0.0.1:9/", garbage.size(),
                             ModelKind::SpeechDetector};
  {
    std::ofstream(dir.path() / "digest.bin", std::ios::binary) << garbage;
    // With a digest and size that match the garbage, the file agrees with its catalogue row, so
    // the third case reaches the loading step and fails there.
    detector.expected_digest = sha256_file_hex(dir.path() / "digest.bin").value();
    // Removing the helper file leaves the model alone in the folder; the loop creates or deletes
    // the detector file for each case.
    fs::remove(dir.path() / "digest.bin");
  }
  WhisperEngine engine(ModelStore::create({model, detector}, dir.path()), 2);
  QuietReports reports;
  const std::string detector_path = (dir.path() / "ggml-silero.bin").string();
  struct Case {
    const char* name;
    bool vad;
    bool file;
    std::string hears_with;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"vad off", false, true, "Room", false},
      {"no detector file", true, false, "Room", false},
      {"a garbage detector", true, true, "Detector(" + detector_path + ")", true},
  };
  for (const auto& c : cases) {
    if (c.file) {
      std::ofstream(detector_path, std::ios::binary | std::ios::trunc) << garbage;
    } else {
      fs::remove(detector_path);
    }
    // A new capture for each case, so that exactly one opening line is expected and an earlier
    // warning is not counted again.
    tovel::testing::LogCapture log;
    auto session = open_live_session(engine, "en", "tiny", {}, c.vad, reports);
    ASSERT_TRUE(session) << c.name;
    const auto opened = log.matching("a whisper live session opened");
    ASSERT_EQ(opened.size(), 1u) << c.name;
    // The opening line names what the session chose to hear with. The garbage file is still named
    // there, and its failure to load shows up as the separate warning counted below.
    EXPECT_NE(opened[0].find(c.hears_with), std::string::npos) << c.name << ": " << opened[0];
    EXPECT_EQ(log.count("the speech detector did not load; the live cutter hears by loudness"), c.warned ? 1u : 0u)
        << c.name;
    // Loudness or not, the session hears the speech.
    (*session)->push(speech_like(48'000));
    const auto done = (*session)->finish();
    EXPECT_EQ(done.outcome, DecoderState::Outcome::Done) << c.name;
    EXPECT_FALSE(done.segments.empty()) << c.name;
  }
  engine.store().wait_idle();  // the detector download the missing file started
}

}  // namespace
}  // namespace tovel::voice
