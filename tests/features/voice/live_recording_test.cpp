// A recording heard live, from the microphone the test plays into to the sidecar, through the
// recorder, the voice-live thread and the generated whisper model; and the same recording queued at
// its stop when the live path cannot open.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/tiny_model.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/transcribe/live_thread.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcript/jobs.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/net/download.hpp"
#include "kernel/store/cache_db.hpp"
#include "recorder_support.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Reply;

constexpr std::string_view kAsset = "assets/voice-20260301-091500.ogg";

class LiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    r.recorder().replace_microphone(std::make_unique<FakeMicrophone>(mic));
    r.recorder().set_clock(clock);
    std::ofstream(r.h.app().states().get<AppState>()->config_path(), std::ios::app)
        << "\n[voice]\nlive = true\nmodel = \"tiny\"\n";
    ASSERT_TRUE(r.h.app().states().get<AppState>()->reload_from_disk());
  }
  void TearDown() override {
    wait_live_threads_ended();
    r.h.app().states().get<Transcriber>()->wait_until_idle();
    if (store) store->wait_idle();
  }

  // The engine over a models folder, with the generated model in it or not.
  void use_engine(bool model_present) {
    const fs::path folder = r.h.root() / "models";
    fs::create_directories(folder);
    write_tiny_whisper_model(folder / "ggml-tiny.bin");
    ModelCatalogEntry row{"tiny", "ggml-tiny.bin", sha256_file_hex(folder / "ggml-tiny.bin").value(),
                          "http://127.0.0.1:9/", fs::file_size(folder / "ggml-tiny.bin"), ModelKind::SpeechModel};
    if (!model_present) fs::remove(folder / "ggml-tiny.bin");
    store = ModelStore::create({row}, folder);
    auto engine = std::make_shared<WhisperEngine>(store, 1);
    r.h.app().states().get<VoiceEngine>()->engine = engine;
    r.h.app().states().get<Transcriber>()->set_engine(engine);
  }

  // Plays audio in 480-sample blocks, as a 48 kHz device delivers it, and waits until it is written.
  void play(const std::vector<std::int16_t>& audio) {
    for (std::size_t i = 0; i + 480 <= audio.size(); i += 480) {
      ASSERT_TRUE(mic->play(std::span<const std::int16_t>(audio).subspan(i, 480)));
    }
    played += audio.size() / 480 * 480;
    const std::uint64_t ms = played / 48 / 100 * 100;
    ASSERT_TRUE(r.wait_for([&](const Json& e) {
      return e["state"]["phase"] == "recording" && e["state"]["elapsedMs"] == ms;
    }));
  }
  std::optional<TranscriptJob> row() {
    auto read = read_transcript_job(*r.h.app().states().get<CacheDb>(), *r.h.app().states().get<AppState>(), r.id,
                                    kAsset);
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
  Json transcript_state() {
    const Json args = {{"vaultId", r.id}, {"relPath", kAsset}, {"noteRelPath", "journal/2026-03-01.md"}};
    return r.call("voice_transcript_state", args).value;
  }

  std::shared_ptr<MicControl> mic = std::make_shared<MicControl>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(recording_morning());
  RecorderHarness r;
  std::shared_ptr<ModelStore> store;
  std::size_t played = 0;
};

TEST_F(LiveRecording, TheWordsAreHeardWhileRecordingAndSettledAtTheStop) {
  use_engine(true);
  EXPECT_EQ(r.call("voice_models_state").value["liveEffective"], true);
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  const Json listening = transcript_state();
  EXPECT_EQ(listening["phase"]["phase"], "listening");
  EXPECT_EQ(listening["operationId"].get<std::string>().rfind("listen-", 0), 0u) << listening.dump();

  play(std::vector<std::int16_t>(24'000, 0));  // 0.5 s of silence, 1.5 s of speech, 1 s of silence
  play(speech_like(72'000));
  play(std::vector<std::int16_t>(48'000, 0));
  {
    // The utterance closed at the pause is decoded while the recording goes on.
    auto t = r.h.app().states().get<Transcriber>();
    std::unique_lock lock(t->mutex);
    ASSERT_TRUE(t->changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return t->live && !t->live->transcript.lines.empty(); }));
  }
  const Json heard = transcript_state();
  EXPECT_EQ(heard["phase"]["phase"], "listening");
  ASSERT_EQ(heard["phase"]["heard"].size(), 1u) << heard.dump();
  EXPECT_NE(heard["phase"]["heard"][0].get<std::string>().find("ello"), std::string::npos) << heard.dump();

  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "claimed");
  wait_live_threads_ended();
  auto sidecar = read_transcript_sidecar(r.root, kAsset);
  ASSERT_TRUE(sidecar && *sidecar);
  ASSERT_TRUE((*sidecar)->header);
  EXPECT_TRUE((*sidecar)->header->live);
  EXPECT_EQ((*sidecar)->header->model, "tiny");
  ASSERT_FALSE((*sidecar)->cues.empty());
  EXPECT_GE((*sidecar)->cues[0].start_ms, 200u);
  EXPECT_EQ(row().value().phase, TranscriptPhase::AwaitingCommit);
  EXPECT_EQ(transcript_state()["phase"]["phase"], "ready");
}

TEST_F(LiveRecording, WithTheModelMissingTheRecordingGoesOnAndWaitsForTheModelAtItsStop) {
  use_engine(false);
  tovel::testing::LogCapture log;
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  {
    // The live path gives up at once and releases the engine.
    auto t = r.h.app().states().get<Transcriber>();
    std::unique_lock lock(t->mutex);
    ASSERT_TRUE(t->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !t->live; }));
  }
  EXPECT_EQ(log.count("a live transcription did not open; the recording is transcribed when it stops"), 1u);
  play(speech_like(48'000));
  const Reply stopped = r.call("voice_record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["durationMs"], 1000);
  wait_live_threads_ended();
  // Queued, it would start the model's download unasked; the window asks first.
  EXPECT_FALSE(row()) << "queued for file transcription";
  EXPECT_EQ(log.count("a claimed recording waits for its model to be downloaded"), 1u);
  EXPECT_FALSE(fs::exists(r.root / "assets/voice-20260301-091500.vtt"));
}

TEST_F(LiveRecording, CancellingTheRecordingStopsItsLiveJob) {
  use_engine(true);
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  play(speech_like(48'000));
  ASSERT_TRUE(r.call("voice_record_cancel", {{"embedRemoved", false}}).ok);
  {
    // The cancel waits for the live job to let the engine go.
    auto t = r.h.app().states().get<Transcriber>();
    std::lock_guard lock(t->mutex);
    EXPECT_FALSE(t->live);
  }
  wait_live_threads_ended();
  EXPECT_FALSE(row());
  EXPECT_FALSE(fs::exists(r.root / "assets/voice-20260301-091500.vtt"));
}

}  // namespace
}  // namespace tovel::voice::testing
