// A speech engine for tests: whisper.cpp's language table, and model answers the test sets.
#pragma once

#include <string>
#include <vector>

#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/engine/whisper_engine.hpp"

namespace tovel::voice::testing {

// Normalises languages with the real whisper.cpp table but returns a preset answer to model
// checks, recording both kinds of call so that a test can assert what was asked and in which
// order. The other members are inert: they offer no built-in model, detector, digest or live side,
// and start no download.
class FakeEngine final : public SpeechEngine {
 public:
  ModelCheck answer;                  // given for every model check
  std::vector<std::string> asked;     // "<language>|<model>" per check
  mutable std::vector<std::string> normalised;  // every text given to language_id

  std::string name() const override { return "fake"; }
  bool reads_recording_file() const override { return false; }
  std::optional<std::string> os_label() const override { return std::nullopt; }
  bool has_builtin_model() const override { return false; }
  std::optional<std::string> language_id(std::string_view text) const override {
    // Recorded before the lookup, so texts that have no code appear as well. The list is mutable
    // because this method is const.
    normalised.emplace_back(text);
    return whisper_language_code(text);
  }
  std::vector<std::string> languages() const override { return whisper_language_codes(); }
  ModelCheck check_model_for_language(std::string_view language, std::string_view model) override {
    asked.push_back(std::string(language) + "|" + std::string(model));
    // Does not depend on the arguments. Left unset, it is a default ModelCheck, which the
    // resolution tests treat as ready.
    return answer;
  }
  void fetch_model(std::string_view) override {}
  bool download_model(std::string_view) override { return false; }
  std::optional<ModelReadiness> detector_readiness() override { return std::nullopt; }
  bool download_detector() override { return false; }
  std::vector<ModelListEntry> model_readiness_list() override { return {}; }
  std::optional<std::string> model_digest(std::string_view) const override { return std::nullopt; }
  void set_host_hooks(HostHooks) override {}
  bool is_long_clip(std::uint64_t) const override { return false; }
  bool accepts_vocabulary() const override { return false; }
  const LiveEngine* live() const override { return nullptr; }
  TranscribeResult transcribe(const TranscriptionRequest&, TranscriptionSink&) override {
    // Ends as cancelled without touching the sink.
    return std::unexpected(EngineError::cancelled());
  }

};

}  // namespace tovel::voice::testing
