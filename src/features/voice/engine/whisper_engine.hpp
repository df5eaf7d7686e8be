// The speech engine over whisper.cpp: model files from the catalogue (models.hpp), one cached
// context for the model loaded last, and file transcription in pieces of at most 300 s.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/engine/models.hpp"
#include "features/voice/engine/speech_engine.hpp"

struct whisper_context;

namespace tovel::voice {

// The catalogue's models have 99 language tokens (ids 0 to 98). whisper.cpp's table goes one further
// ("yue"), whose token in these models is the translate token, so that id is not offered.
inline constexpr int kSpeechModelLanguageCount = 99;

// whisper.cpp's short name for a language text, or nothing when the models cannot decode it.
std::optional<std::string> whisper_language_code(std::string_view text);
// Every such name, sorted by bytes.
std::vector<std::string> whisper_language_codes();

// The number of decoding threads: "cpu cores" summed over distinct "physical id" values of a
// /proc/cpuinfo text, else `logical`, at least 1.
std::int32_t physical_core_count(std::string_view cpuinfo, unsigned logical);
// The same for this machine.
std::int32_t machine_thread_count();

// Sends whisper.cpp's and ggml's log lines to the program's log.
void route_whisper_log();

using WhisperContextPtr = std::shared_ptr<whisper_context>;

class WhisperLive final : public LiveEngine {
 public:
  std::uint8_t live_mode() const override { return 1; }  // one result per utterance
  bool needs_language_before_recording() const override { return false; }
};

class WhisperEngine final : public SpeechEngine {
 public:
  WhisperEngine(std::shared_ptr<ModelStore> store, std::int32_t thread_count);

  std::string name() const override { return "whisper.cpp"; }
  bool reads_recording_file() const override { return false; }
  std::optional<std::string> os_label() const override { return std::nullopt; }
  bool has_builtin_model() const override { return false; }
  std::optional<std::string> language_id(std::string_view text) const override { return whisper_language_code(text); }
  std::vector<std::string> languages() const override { return whisper_language_codes(); }
  ModelCheck check_model_for_language(std::string_view language, std::string_view model) override;
  void fetch_model(std::string_view model) override;
  bool download_model(std::string_view model) override;
  std::optional<ModelReadiness> detector_readiness() override;
  bool download_detector() override;
  std::vector<ModelListEntry> model_readiness_list() override;
  std::optional<std::string> model_digest(std::string_view model) const override;
  void set_host_hooks(HostHooks hooks) override { store_->set_host_hooks(std::move(hooks)); }
  bool is_long_clip(std::uint64_t samples_48k) const override;
  bool accepts_vocabulary() const override { return true; }
  const LiveEngine* live() const override { return &live_; }
  TranscribeResult transcribe(const TranscriptionRequest& request, TranscriptionSink& sink) override;

  // The context of `row`, loaded once and kept until another model is asked for.
  std::expected<WhisperContextPtr, EngineError> load_whisper_context(const ModelCatalogEntry& row);

  ModelStore& store() { return *store_; }
  const std::shared_ptr<ModelStore>& shared_store() const { return store_; }
  std::int32_t thread_count() const { return thread_count_; }

 private:
  std::shared_ptr<ModelStore> store_;
  std::int32_t thread_count_;
  WhisperLive live_;
  std::mutex context_mutex_;
  std::optional<std::pair<std::string, WhisperContextPtr>> context_;
};

}  // namespace tovel::voice
