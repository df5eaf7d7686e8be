// The real ALSA microphone without a sound card: a private configuration whose "default" capture
// device is the file plugin over the null device, reading a FIFO the test writes speech into (reads
// wait for the test's writes), and a configuration without a "default" device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "engine/tiny_model.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/recorder/alsa_microphone.hpp"
#include "features/voice/transcribe/live_thread.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "kernel/config/config.hpp"
#include "kernel/net/download.hpp"
#include "recorder_support.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;
using tovel::testing::Reply;

// The name that the recorder gives the asset under the fake clock set in SetUp. The tests look for
// the file by this name, so the two must agree.
constexpr std::string_view kName = "voice-20260301-091500.ogg";

class AlsaCapture : public ::testing::Test {
 protected:
  // With a fixed clock the asset's name is the same in each run.
  void SetUp() override { r.recorder().set_clock(std::make_shared<FakeClock>(recording_morning())); }
  void TearDown() override {
    // A value of -1 means no FIFO is open. stop_now closes it early and puts -1 back, so it is not
    // closed twice.
    if (fifo_fd >= 0) ::close(fifo_fd);
    ::unsetenv("ALSA_CONFIG_PATH");
    // Comes after the variable is unset, so that what the sound library reads next is not this
    // test's file.
    forget_alsa_configuration();
  }

  // Points the sound library at a configuration file of its own.
  void use_alsa_config(const std::string& text) {
    const fs::path path = dir.path() / "asound.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the variable points at it.
    std::ofstream(path) << text;
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    // Makes the library take up the new file even if an earlier test in this process had already
    // loaded another.
    forget_alsa_configuration();
  }

  // A "default" capture device that reads the FIFO; the test holds both ends, so opening never waits.
  void use_fifo_microphone() {
    const fs::path fifo = dir.path() / "mic.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write access lets Linux open the FIFO without another party. Since this descriptor
    // also counts as a writer, a reader of an empty FIFO waits instead of seeing end of file for
    // as long as it is open.
    fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo_fd, 0);
    // Captured audio comes from infile. The null slave only gives the plugin a device to sit on,
    // and whatever the plugin writes out goes to /dev/null.
    use_alsa_config("pcm.null { type null }\n"
                    "pcm.default { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                    fifo.string() + "\" format \"raw\" }\n");
  }

  // Writes block while the pipe is full, so recording must have started before a long call. 48'000
  // samples are 96'000 bytes, more than the 64 KiB a Linux pipe holds by default, and only the
  // capture thread drains it.
  void speak(const std::vector<std::int16_t>& samples) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * 2;
    while (left > 0) {
      const ssize_t n = ::write(fifo_fd, bytes, left);
      // A write may take only part of the bytes, so the loop moves on by what was accepted.
      ASSERT_GT(n, 0);
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // Stops while the capture thread waits for more audio, then lets its read end.
  Reply stop_now() {
    // The stop runs on a thread of its own because this one still has to close the FIFO. With the
    // test's write end gone, a read waiting on the empty FIFO returns end of file, and the stop
    // can finish.
    auto stopping = std::async(std::launch::async, [&] { return r.call("voice_record_stop"); });
    ::close(fifo_fd);
    // Tells TearDown there is nothing left to close. No speak call can follow in the same test.
    fifo_fd = -1;
    return stopping.get();
  }

  std::optional<Json> wait_elapsed_at_least(std::uint64_t ms) {
    // The phase is compared first, so elapsedMs is read only from recording events.
    return r.wait_for([&](const Json& e) {
      return e["state"]["phase"] == "recording" && e["state"]["elapsedMs"].get<std::uint64_t>() >= ms;
    });
  }

  // Declared before the harness and so destroyed after it: the folder with the configuration and
  // the FIFO outlives the recorder.
  tovel::testing::TempDir dir{"tovel-alsa"};
  int fifo_fd = -1;
  RecorderHarness r;
};

// Speech made now: espeak-ng's voice, turned by sox into raw 48 kHz 16-bit mono.
std::vector<std::int16_t> synthesised_speech(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
  const auto spoken = run_command("espeak-ng -w " + shell_quote(wav.string()) + " 'a short voice note for the test'");
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns samples.
  EXPECT_EQ(spoken.status, 0) << spoken.output;
  const auto converted = run_command("sox " + shell_quote(wav.string()) +
                                     " -t raw -r 48000 -c 1 -b 16 -e signed-integer " + shell_quote(raw.string()));
  EXPECT_EQ(converted.status, 0) << converted.output;
  const std::string bytes = slurp(raw);
  // Two bytes make one sample; an odd byte at the end would be dropped.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST_F(AlsaCapture, WithoutADefaultDeviceThereIsNoMicrophone) {
  // Only a device called "null" is defined, so looking up "default" fails.
  use_alsa_config("pcm.null { type null }\n");
  const Reply opened = r.open_journal();
  ASSERT_FALSE(opened.ok);
  EXPECT_EQ(opened.value["kind"], "NoCaptureDevice") << opened.value.dump();
  EXPECT_EQ(opened.value["message"], "no microphone is available");
  // The refusal comes before anything is written to the vault: neither folder has been made.
  EXPECT_FALSE(fs::exists(r.root / "assets"));
  EXPECT_FALSE(fs::exists(r.root / "journal"));
}

TEST_F(AlsaCapture, SpeechIsRecordedAndClaimed) {
  const auto speech = synthesised_speech(dir.path());
  ASSERT_GT(speech.size(), 48'000u);
  // The device must be in place before the journal is opened, because that call already reports a
  // missing microphone.
  use_fifo_microphone();
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  EXPECT_EQ(r.events().back()["state"].dump(),
            R"({"phase":"recording","assetPath":"assets/voice-20260301-091500.ogg","elapsedMs":0,"level":0.0,"remainingMs":null,"confirmCancel":false})");
  speak(speech);
  // Half a second of zeros gives the meter audio to pass the last word. The wait below rounds the
  // speech up to a whole 100 ms step of 4800 samples: 48'001 samples give 11 steps, or 1100 ms,
  // which needs more audio than the words alone supply.
  speak(std::vector<std::int16_t>(24'000, 0));  // a pause after the words
  // Every word has been written to the file once the meter has passed them.
  ASSERT_TRUE(wait_elapsed_at_least((speech.size() + 4799) / 4800 * 100));
  const Reply stopped = stop_now();
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "claimed");
  const std::int64_t decoded = oracle_pcm_total(r.root / "assets" / kName);
  ASSERT_GE(decoded, static_cast<std::int64_t>(speech.size()));
  // Milliseconds at 48 samples each, rounded up: 48 samples give 1 and 49 give 2.
  EXPECT_EQ(stopped.value["durationMs"], (decoded + 47) / 48);
}

TEST_F(AlsaCapture, SilenceIsKeptAsNoSound) {
  use_fifo_microphone();
  ASSERT_TRUE(r.open_caret("a.md").ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  speak(std::vector<std::int16_t>(48'000, 0));
  // One second was written; asking for 900 ms leaves a step of slack, as no more audio will arrive
  // to push the meter on.
  ASSERT_TRUE(wait_elapsed_at_least(900));
  const Reply stopped = stop_now();
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "no-sound");
  // The outcome reports the silence, but the recording stays on disk.
  EXPECT_TRUE(fs::exists(r.root / "assets" / kName));
  EXPECT_EQ(stopped.value["durationMs"], (oracle_pcm_total(r.root / "assets" / kName) + 47) / 48);
}

TEST_F(AlsaCapture, SpokenWordsAreHeardLiveAndSettledAtTheStop) {
  const auto speech = synthesised_speech(dir.path());
  // Appended to the existing configuration. The stream closes at the end of the statement, before
  // the reload reads the file.
  std::ofstream(r.h.app().states().get<AppState>()->config_path(), std::ios::app)
      << "\n[voice]\nlive = true\nmodel = \"tiny\"\n";
  ASSERT_TRUE(r.h.app().states().get<AppState>()->reload_from_disk());
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  write_tiny_whisper_model(models / "ggml-tiny.bin");
  // Hash and size are taken from the model file just written, so the entry matches what is on
  // disk.
  auto store = ModelStore::create({ModelCatalogEntry{"tiny", "ggml-tiny.bin",
                                                     sha256_file_hex(models / "ggml-tiny.bin").value(),
                                                     "http://127.0.0.1:9/", fs::file_size(models / "ggml-tiny.bin"),
                                                     ModelKind::SpeechModel}},
                                  models);
  auto engine = std::make_shared<WhisperEngine>(store, 1);
  // The voice state and the transcriber are given the same engine, so both work with the tiny
  // model.
  r.h.app().states().get<VoiceEngine>()->engine = engine;
  r.h.app().states().get<Transcriber>()->set_engine(engine);
  use_fifo_microphone();
  ASSERT_TRUE(r.open_journal().ok);
  ASSERT_TRUE(r.call("voice_record_start").ok);
  // The 500 ms pause before the words is what the check on the first cue's start relies on.
  speak(std::vector<std::int16_t>(24'000, 0));
  speak(speech);
  speak(std::vector<std::int16_t>(48'000, 0));
  // The 72'000 are the two pauses together. This division rounds down, as nothing follows to
  // complete a last partial step: 50'000 samples of speech make 122'000 in all, so it waits for
  // 2500 ms of about 2541.
  ASSERT_TRUE(wait_elapsed_at_least((speech.size() + 72'000) / 4800 * 100));
  const Reply stopped = stop_now();
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_EQ(stopped.value["outcome"], "claimed");
  // The sidecar is read only after the live threads have ended, so they are no longer at work on
  // it.
  wait_live_threads_ended();
  auto sidecar = read_transcript_sidecar(r.root, "assets/" + std::string(kName));
  // The read itself can fail, or succeed and find no sidecar; both are ruled out here.
  ASSERT_TRUE(sidecar && *sidecar);
  ASSERT_TRUE((*sidecar)->header);
  EXPECT_TRUE((*sidecar)->header->live);
  ASSERT_FALSE((*sidecar)->cues.empty());
  EXPECT_GE((*sidecar)->cues[0].start_ms, 200u);  // the words began after the first pause
}

}  // namespace
}  // namespace tovel::voice::testing
