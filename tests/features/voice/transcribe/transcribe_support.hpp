// Fixtures of the transcription tests: an engine double that answers what a test sets (whisper.cpp
// cannot be made to need a model on demand, report chosen progress or block mid-run), and a headless
// application with a registered vault whose transcriber uses it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/transcribe/transcriber.hpp"
#include "features/voice/transcript/sidecar.hpp"
#include "harness/harness.hpp"
#include "support/gate.hpp"

namespace tovel::voice::testing {

class ScriptedEngine final : public SpeechEngine {
 public:
  // What the test sets (under `mutex` once a worker may run).
  std::mutex mutex;
  ModelCheck answer;  // Ready
  std::vector<SpeechSegment> segments;
  bool long_clip = false;
  std::function<void(TranscriptionSink&)> during;  // runs inside transcribe
  const LiveEngine* live_side = nullptr;
  // What the engine saw.
  int calls = 0;
  std::vector<std::string> fetched;
  std::vector<std::size_t> sample_counts;

  std::string name() const override { return "scripted"; }
  bool reads_recording_file() const override { return false; }
  std::optional<std::string> os_label() const override { return std::nullopt; }
  bool has_builtin_model() const override { return false; }
  std::optional<std::string> language_id(std::string_view text) const override { return whisper_language_code(text); }
  std::vector<std::string> languages() const override { return whisper_language_codes(); }
  ModelCheck check_model_for_language(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    return answer;
  }
  void fetch_model(std::string_view model) override {
    std::lock_guard lock(mutex);
    fetched.emplace_back(model);
  }
  bool download_model(std::string_view) override { return false; }
  std::optional<ModelReadiness> detector_readiness() override { return std::nullopt; }
  bool download_detector() override { return false; }
  std::vector<ModelListEntry> model_readiness_list() override { return {}; }
  std::optional<std::string> model_digest(std::string_view) const override { return std::nullopt; }
  void set_host_hooks(HostHooks) override {}
  bool is_long_clip(std::uint64_t) const override { return long_clip; }
  bool accepts_vocabulary() const override { return false; }
  const LiveEngine* live() const override { return live_side; }
  TranscribeResult transcribe(const TranscriptionRequest& request, TranscriptionSink& sink) override {
    std::function<void(TranscriptionSink&)> hook;
    std::vector<SpeechSegment> out;
    {
      std::lock_guard lock(mutex);
      ++calls;
      sample_counts.push_back(request.samples.size());
      hook = during;
      out = segments;
    }
    if (hook) hook(sink);
    return out;
  }
};

using tovel::testing::Gate;

SpeechSegment speech(std::string text, std::uint64_t start_ms, std::uint64_t end_ms);

// The headless application with a registered vault (its `assets` folder made) and `config_extra`
// appended to the configuration.
class TranscribeApp {
 public:
  explicit TranscribeApp(std::string_view config_extra = "");
  ~TranscribeApp();

  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<Transcriber> transcriber;

  // Queues a recording as the recorder's stop does, and waits until the worker is idle again.
  void run(std::string_view rel, TranscriptJob row = {}, std::optional<TranscriptPhase> expected = std::nullopt);
  std::optional<TranscriptJob> row(std::string_view rel);
  void put_row(std::string_view rel, const TranscriptJob& row);
  std::size_t transcript_events();
  void write_speech(std::string_view rel, std::size_t samples = 96'000);
  void write_silence(std::string_view rel, std::size_t samples = 96'000);
  void write_sidecar(std::string_view rel, const std::vector<TranscriptSegment>& cues, bool captured_here = true);
  tovel::testing::Reply state(std::string_view rel, std::string_view note = "notes/a.md");
};

}  // namespace tovel::voice::testing
