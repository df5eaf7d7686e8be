#include "features/voice/transcribe/live_whisper.hpp"

#include "features/voice/engine/whisper_params.hpp"
#include "features/voice/transcribe/worker_steps.hpp"

namespace tovel::voice {

namespace {

class WhisperUtteranceDecoder final : public UtteranceDecoder {
 public:
  WhisperUtteranceDecoder(WhisperContextPtr context, std::string language, std::int32_t threads, PromptTokens prompt)
      : context_(std::move(context)), language_(std::move(language)), threads_(threads), prompt_(std::move(prompt)) {}

  std::expected<std::vector<TranscriptSegment>, VoiceReasonSpec> decode(const std::vector<float>& samples,
                                                                        std::uint64_t offset_ms) override {
    if (!state_) {
      state_.reset(whisper_init_state(context_.get()));
      if (!state_) return std::unexpected(engine_failed("the decoding state could not be made"));
    }
    whisper_full_params params = build_decode_params(language_, threads_, prompt_);
    params.audio_ctx = kLiveAudioContext;
    const int rc =
        whisper_full_with_state(context_.get(), state_.get(), params, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) return std::unexpected(engine_failed("whisper.cpp failed with code " + std::to_string(rc)));
    const whisper_token eot = whisper_token_eot(context_.get());
    std::vector<TranscriptSegment> out;
    const int n = whisper_full_n_segments_from_state(state_.get());
    for (int i = 0; i < n; ++i) {
      auto seg = read_whisper_segment(state_.get(), i, offset_ms, eot);
      if (!seg) return std::unexpected(seg.error().reason());
      out.push_back(to_transcript_segment(std::move(*seg)));
    }
    return out;
  }

 private:
  WhisperContextPtr context_;
  std::string language_;
  std::int32_t threads_;
  PromptTokens prompt_;
  std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state_{nullptr, &whisper_free_state};
};

}  // namespace

std::expected<std::unique_ptr<UtteranceDecoder>, EngineError> open_whisper_live_decoder(
    WhisperEngine& engine, std::string language, std::string_view model, const std::vector<std::string>& vocabulary) {
  const ModelCatalogEntry* row = nullptr;
  for (const auto& entry : engine.store().catalog()) {
    if (entry.id == model && entry.kind == ModelKind::SpeechModel) row = &entry;
  }
  if (!row || !engine.store().is_model_intact(*row)) {
    return std::unexpected(EngineError::unavailable(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::ModelNotDownloaded)));
  }
  auto context = engine.load_whisper_context(*row);
  if (!context) return std::unexpected(std::move(context.error()));
  auto prompt = build_vocabulary_prompt(whisper_tokenizer(context->get()), vocabulary);
  if (!prompt) return std::unexpected(EngineError::failed(std::move(prompt.error())));
  return std::make_unique<WhisperUtteranceDecoder>(std::move(*context), std::move(language), engine.thread_count(),
                                                   std::move(*prompt));
}

}  // namespace tovel::voice
