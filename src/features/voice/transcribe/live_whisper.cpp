/*
 * Builds live sessions on whisper.cpp. open_live_session first gets a decoder for an intact speech
 * model, then picks what cuts the audio into utterances: the speech detector model when it is
 * wanted and present, loudness otherwise. The cutter classifies frames as they are pushed, and the
 * decoder turns each finished utterance into timed segments. A missing speech model fails the
 * open, while a missing or broken detector only changes the cutter.
 */
#include "features/voice/transcribe/live_whisper.hpp"

#include "features/voice/engine/audio.hpp"
#include "features/voice/engine/whisper_params.hpp"
#include "features/voice/transcribe/worker_steps.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {

class WhisperUtteranceDecoder final : public UtteranceDecoder {
 public:
  WhisperUtteranceDecoder(WhisperContextPtr context, std::string language, std::int32_t threads, PromptTokens prompt)
      : context_(std::move(context)), language_(std::move(language)), threads_(threads), prompt_(std::move(prompt)) {}

  std::expected<std::vector<TranscriptSegment>, VoiceReasonSpec> decode(const std::vector<float>& samples,
                                                                        std::uint64_t offset_ms) override {
    // Made at the first utterance and reused for later ones, so a failure here is reported as a
    // decoding failure and not as a failed open.
    if (!state_) {
      state_.reset(whisper_init_state(context_.get()));
      if (!state_) return std::unexpected(engine_failed("the decoding state could not be made"));
    }
    whisper_full_params params = build_decode_params(language_, threads_, prompt_);
    // Set after build_decode_params, so the live value is the one whisper.cpp gets.
    params.audio_ctx = kLiveAudioContext;
    const int rc =
        whisper_full_with_state(context_.get(), state_.get(), params, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) return std::unexpected(engine_failed("whisper.cpp failed with code " + std::to_string(rc)));
    const whisper_token eot = whisper_token_eot(context_.get());
    std::vector<TranscriptSegment> out;
    const int n = whisper_full_n_segments_from_state(state_.get());
    for (int i = 0; i < n; ++i) {
      // offset_ms is the utterance's place in the recording, so the times count from the
      // recording's start. One unreadable segment fails the whole utterance, and those read before
      // it are dropped.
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
  // Declared after the context, so it is destroyed first: a whisper state must not outlive the
  // context it was made from.
  std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state_{nullptr, &whisper_free_state};
};

constexpr std::string_view kTarget = "tovel::voice::live";
constexpr std::size_t kDetectorWindow = 512;
// 8,192 samples at 16 kHz are 512 ms, or exactly 16 detector windows. Keep it a multiple of
// kDetectorWindow, or trimming would shift the window borders.
constexpr std::size_t kDetectorHistory = 8'192;

// Speech is what the speech detector model hears: its probabilities for the 512-sample windows (16 kHz)
// each frame completes, over a history of about half a second.
class SpeechDetector final : public UtteranceCutter {
 public:
  explicit SpeechDetector(whisper_vad_context* context) : context_(context, &whisper_vad_free) {}

  std::expected<FrameRecord, VoiceReasonSpec> classify(std::span<const std::int16_t> frame, double rms) override {
    const std::vector<float> decimated = decimate_samples(frame);
    // Holds what does not fill a window yet. With 320 decimated samples a frame, the first frame
    // completes no window; the second makes 640, so one window of 512 moves to the history and 128
    // samples stay.
    carry_.insert(carry_.end(), decimated.begin(), decimated.end());
    const std::size_t windows = carry_.size() / kDetectorWindow;
    const std::size_t moved = windows * kDetectorWindow;
    history_.insert(history_.end(), carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(moved));
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(moved));
    // Trims from the front, so the newest windows are the ones that remain.
    if (history_.size() > kDetectorHistory) {
      history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kDetectorHistory));
    }
    FrameRecord out;
    out.rms = rms;
    // A frame that completes no window skips the model and counts as no speech; its samples are
    // judged with a later frame.
    if (windows > 0) {
      if (!whisper_vad_detect_speech(context_.get(), history_.data(), static_cast<int>(history_.size()))) {
        return std::unexpected(engine_failed("the speech detector failed"));
      }
      const int n = whisper_vad_n_probs(context_.get());
      const float* probs = whisper_vad_probs(context_.get());
      // The whole history is run again, but only the windows this frame completed are counted:
      // with 16 probabilities and one new window, only index 15 is read. The lower bound of 0
      // covers a frame that completes more windows than the history holds.
      for (int i = std::max(0, n - static_cast<int>(windows)); i < n; ++i) {
        if (probs[i] > 0.5f) ++out.speech_windows;
      }
    }
    out.speech = out.speech_windows > 0;
    return out;
  }

  bool keep(std::span<const FrameRecord> records) override {
    std::uint64_t windows = 0;
    for (const auto& r : records) windows += r.speech_windows;
    // Four windows of 512 samples are 128 ms of speech in all; they need not be adjacent. An
    // utterance with fewer is not kept.
    return windows >= 4;
  }

 private:
  std::unique_ptr<whisper_vad_context, decltype(&whisper_vad_free)> context_;
  std::vector<float> history_;
  std::vector<float> carry_;
};

// Always returns a cutter: a detector that does not load costs a warning and not the session.
std::unique_ptr<UtteranceCutter> detector_cutter(const std::filesystem::path& path) {
  auto detector = load_speech_detector(path);
  if (detector) return std::move(*detector);
  log::warn(kTarget, "the speech detector did not load; the live cutter hears by loudness",
            {{"error", detector.error().message()}});
  return std::make_unique<LoudnessCutter>();
}

}  // namespace

std::expected<std::unique_ptr<UtteranceCutter>, VoiceReasonSpec> load_speech_detector(
    const std::filesystem::path& path) {
  const std::string text = path.string();
  // Tested up front because the path goes to whisper.cpp as a plain C string; the error text uses
  // a lossy copy so that it stays printable.
  if (!is_valid_utf8(text)) {
    return std::unexpected(engine_failed("the detector's path is not UTF-8: " + utf8_lossy(text)));
  }
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(text.c_str(), params);
  if (!context) return std::unexpected(engine_failed("the speech detector model did not load"));
  // From here the detector owns the context and frees it with whisper_vad_free.
  return std::make_unique<SpeechDetector>(context);
}

std::expected<std::unique_ptr<LiveSession>, EngineError> open_live_session(WhisperEngine& engine, std::string language,
                                                                          std::string_view model,
                                                                          const std::vector<std::string>& vocabulary,
                                                                          bool vad, LiveReports& reports) {
  std::size_t prompt_tokens = 0;
  // Opened before the detector is considered, so a missing speech model ends the call without
  // starting a detector download.
  auto decoder = open_whisper_live_decoder(engine, std::move(language), model, vocabulary, &prompt_tokens);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  std::optional<std::filesystem::path> detector;
  if (vad) {
    if (const ModelCatalogEntry* row = find_detector(engine.store().catalog())) {
      if (engine.store().is_model_intact(*row)) {
        detector = engine.store().path_of(*row);
      } else {
        // This session does not wait for the download and cuts by loudness; a later one can use
        // the detector once its file is intact.
        engine.download_detector();  // one download at a time: a running one is left alone
      }
    }
  }
  // Names the choice before the detector is loaded; if loading then fails, the warning in
  // detector_cutter follows this line in the log.
  const std::string hears_with = detector ? "Detector(" + detector->string() + ")" : std::string("Room");
  log::info(kTarget, "a whisper live session opened",
            {{"hears_with", hears_with}, {"prompt_tokens", static_cast<std::uint64_t>(prompt_tokens)}});
  std::unique_ptr<UtteranceCutter> cutter =
      detector ? detector_cutter(*detector) : std::make_unique<LoudnessCutter>();
  return std::make_unique<LiveSession>(std::move(cutter), std::move(*decoder), reports);
}

std::expected<std::unique_ptr<UtteranceDecoder>, EngineError> open_whisper_live_decoder(
    WhisperEngine& engine, std::string language, std::string_view model, const std::vector<std::string>& vocabulary,
    std::size_t* prompt_tokens) {
  const ModelCatalogEntry* row = nullptr;
  for (const auto& entry : engine.store().catalog()) {
    // Both id and kind must match, so a detector's id given as the model finds no row and ends as
    // ModelNotDownloaded.
    if (entry.id == model && entry.kind == ModelKind::SpeechModel) row = &entry;
  }
  if (!row || !engine.store().is_model_intact(*row)) {
    return std::unexpected(EngineError::unavailable(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::ModelNotDownloaded)));
  }
  auto context = engine.load_whisper_context(*row);
  if (!context) return std::unexpected(std::move(context.error()));
  // The vocabulary is turned into tokens with the loaded model's own tokenizer, so the context has
  // to come first; it moves into the decoder only afterwards.
  auto prompt = build_vocabulary_prompt(whisper_tokenizer(context->get()), vocabulary);
  if (!prompt) return std::unexpected(EngineError::failed(std::move(prompt.error())));
  // Written only on success, and the caller may pass null.
  if (prompt_tokens) *prompt_tokens = prompt->size();
  return std::make_unique<WhisperUtteranceDecoder>(std::move(*context), std::move(language), engine.thread_count(),
                                                   std::move(*prompt));
}

}  // namespace tovel::voice
