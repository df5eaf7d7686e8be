/*
 * Runs whisper.cpp behind the speech engine interface: it answers language and model questions
 * from the library and the model store, and transcribes recordings chunk by chunk. For each chunk
 * the calling thread decodes while a relay thread passes progress and early segments to the sink;
 * the final segments are read from the decoder state afterwards. The loaded model context is
 * shared between transcriptions under a mutex, while each transcription makes its own decoder
 * state. Model files must already be intact when transcription starts, since it does not download
 * them.
 */
#include "features/voice/engine/whisper_engine.hpp"

#include <whisper.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <variant>

#include "features/voice/engine/audio.hpp"
#include "features/voice/engine/language.hpp"
#include "features/voice/engine/relay.hpp"
#include "features/voice/engine/whisper_params.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace {

using K = VoiceReasonSpec::Kind;

constexpr std::string_view kLogTarget = "tovel::voice::whisper";
constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

EngineError engine_failed(std::string detail) {
  return EngineError::failed(VoiceReasonSpec::with_text(K::EngineFailed, std::move(detail)));
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Receives log text from both whisper and ggml. Their lines bring their own line ends, which are
// cut, and a piece with nothing else is dropped. The library's info level is logged as debug, and
// levels not named here go to trace.
void whisper_log_line(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  const std::string message = utf8_lossy(line);
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: log::error(kLogTarget, message); break;
    case GGML_LOG_LEVEL_WARN: log::warn(kLogTarget, message); break;
    case GGML_LOG_LEVEL_INFO: log::debug(kLogTarget, message); break;
    default: log::trace(kLogTarget, message); break;
  }
}

// What the decoder's callbacks hand to the relay thread.
struct RelayProgress {
  // Percent of the current chunk, not of the whole recording; the relay thread converts it.
  int percent = 0;
};
struct RelaySegment {
  std::string text;
  // Times are in whisper's unit of 10 ms and count from the start of the chunk, so the chunk's
  // offset must still be added.
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};
using RelayMessage = std::variant<RelayProgress, RelaySegment>;

// Called by whisper during decoding. The send waits until the relay thread has taken the message,
// so decoding pauses for that long.
void on_progress(whisper_context*, whisper_state*, int progress, void* user) {
  static_cast<Rendezvous<RelayMessage>*>(user)->send(RelayProgress{progress});
}

void on_new_segments(whisper_context*, whisper_state* state, int n_new, void* user) {
  auto* channel = static_cast<Rendezvous<RelayMessage>*>(user);
  const int total = whisper_full_n_segments_from_state(state);
  // The new segments are the last n_new of the state: with 7 in total and 2 new, indexes 5 and 6
  // are sent.
  for (int i = std::max(0, total - n_new); i < total; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    channel->send(RelaySegment{utf8_lossy(text ? text : ""), whisper_full_get_segment_t0_from_state(state, i),
                               whisper_full_get_segment_t1_from_state(state, i)});
  }
}

}  // namespace

// ---- languages and threads ------------------------------------------------------------------------

std::optional<std::string> whisper_language_code(std::string_view text) {
  const auto candidate = language_code_candidate(text);
  if (!candidate) return std::nullopt;
  const int id = whisper_lang_id(candidate->c_str());
  // Ids from kSpeechModelLanguageCount up are refused even if the library knows them;
  // whisper_language_codes applies the same bound.
  if (id < 0 || id >= kSpeechModelLanguageCount) return std::nullopt;
  // The code is read back by id because whisper_lang_id also accepts full names: "german" has the
  // same id as "de", and this gives "de".
  const char* name = whisper_lang_str(id);
  if (!name) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> whisper_language_codes() {
  std::vector<std::string> out;
  const int last = std::min(whisper_lang_max_id(), kSpeechModelLanguageCount - 1);
  for (int id = 0; id <= last; ++id) {
    if (const char* name = whisper_lang_str(id)) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sums "cpu cores" over the distinct "physical id" values of a /proc/cpuinfo text. That text has
// one block per logical CPU, so two packages of 8 cores with 32 logical CPUs give 8 + 8 = 16.
// Where the fields are absent, as on many ARM machines, the logical count is used.
std::int32_t physical_core_count(std::string_view cpuinfo, unsigned logical) {
  std::map<std::string, long> cores_by_package;
  std::string physical_id;
  std::optional<long> cores;
  auto flush = [&] {
    // Blocks of the same package overwrite one entry instead of adding to it. A block that lacks
    // either field is ignored.
    if (!physical_id.empty() && cores) cores_by_package[physical_id] = *cores;
    physical_id.clear();
    cores.reset();
  };
  std::istringstream lines{std::string(cpuinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    // A blank line ends a block. This test must come before the colon test, which would skip blank
    // lines too and let the blocks run together.
    if (trim_ascii(line).empty()) {
      flush();
      continue;
    }
    if (colon == std::string::npos) continue;
    const std::string_view key = trim_ascii(std::string_view(line).substr(0, colon));
    const std::string_view value = trim_ascii(std::string_view(line).substr(colon + 1));
    if (key == "physical id") {
      physical_id = std::string(value);
    } else if (key == "cpu cores") {
      // stol throws on text that is no number or is out of range; the block then counts as having
      // no core count.
      try {
        cores = std::stol(std::string(value));
      } catch (const std::exception&) {
        cores.reset();
      }
    }
  }
  // The last block may end without a blank line.
  flush();
  long sum = 0;
  for (const auto& [id, n] : cores_by_package) sum += std::max(0L, n);
  if (sum > 0) return static_cast<std::int32_t>(std::min<long>(sum, 1 << 16));
  // hardware_concurrency may return 0 when it cannot tell, so at least 1 is returned.
  return static_cast<std::int32_t>(std::max(1u, logical));
}

std::int32_t machine_thread_count() {
  // If the file cannot be opened, the text stays empty and the logical count decides.
  std::ifstream in("/proc/cpuinfo");
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return physical_core_count(text.str(), std::thread::hardware_concurrency());
}

// These callbacks are global to the process, not tied to a context.
void route_whisper_log() {
  whisper_log_set(whisper_log_line, nullptr);
  ggml_log_set(whisper_log_line, nullptr);
}

// ---- shared pieces --------------------------------------------------------------------------------

whisper_full_params build_decode_params(const std::string& language, std::int32_t thread_count,
                                        const PromptTokens& prompt) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = thread_count;
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // The parameters borrow the prompt and language memory instead of copying it. Both arguments
  // must stay alive and unchanged until decoding with these parameters has ended, so never pass a
  // temporary.
  params.prompt_tokens = prompt.empty() ? nullptr : prompt.data();
  params.prompt_n_tokens = static_cast<int>(prompt.size());
  params.language = language.c_str();
  params.vad = false;
  return params;
}

whisper_context_params build_context_params() {
  whisper_context_params params = whisper_context_default_params();
  // Inference runs on the CPU, and the DTW token timestamps below are switched off as well.
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 128ull * 1024 * 1024;
  return params;
}

std::expected<SpeechSegment, EngineError> read_whisper_segment(whisper_state* state, int index, std::uint64_t offset_ms,
                                                               whisper_token eot) {
  const char* text = whisper_full_get_segment_text_from_state(state, index);
  if (!text) return std::unexpected(engine_failed("Whisper returned a null pointer."));
  SpeechSegment seg = segment_from_times(offset_ms, utf8_lossy(text), whisper_full_get_segment_t0_from_state(state, index),
                                         whisper_full_get_segment_t1_from_state(state, index));
  seg.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state, index);
  float sum = 0.0f;
  int count = 0;
  const int tokens = whisper_full_n_tokens_from_state(state, index);
  for (int t = 0; t < tokens; ++t) {
    // Text tokens have ids below the end-of-text token; special and timestamp tokens lie at or
    // above it and would distort the mean. Text tokens at 0.8 and 0.6 plus one timestamp give 0.7.
    if (whisper_full_get_token_id_from_state(state, index, t) >= eot) continue;
    sum += whisper_full_get_token_p_from_state(state, index, t);
    ++count;
  }
  // Without a text token the probability stays empty, which also avoids dividing by zero.
  if (count > 0) seg.token_prob = sum / static_cast<float>(count);
  return seg;
}

// The returned function keeps the raw context pointer and must not be called after the context is
// freed.
PromptTokenizer whisper_tokenizer(whisper_context* context) {
  return [context](std::string_view text) -> std::expected<PromptTokens, VoiceReasonSpec> {
    // whisper_tokenize reads a C string and would silently stop at a NUL. Names from
    // prepare_vocabulary_names have none left, but the tokenizer can be given other text.
    if (text.find('\0') != std::string_view::npos) {
      return std::unexpected(VoiceReasonSpec::with_text(K::EngineFailed, "the vocabulary holds a NUL character"));
    }
    const std::string owned(text);
    // A token covers at least one byte of text, so one slot per byte is enough; the extra slot
    // keeps the buffer non-empty for empty text. A negative result from whisper_tokenize means
    // failure.
    PromptTokens tokens(owned.size() + 1);
    const int n = whisper_tokenize(context, owned.c_str(), tokens.data(), static_cast<int>(tokens.size()));
    if (n < 0) {
      return std::unexpected(VoiceReasonSpec::with_text(K::EngineFailed, "the vocabulary could not be tokenized"));
    }
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
  };
}

// ---- the engine -----------------------------------------------------------------------------------

std::string EngineError::message() const {
  switch (kind_) {
    case Kind::Unavailable: return reason_.message();
    case Kind::Failed: return "transcription failed: " + reason_.message();
    case Kind::Cancelled: return "transcription was cancelled";
  }
  return {};
}

WhisperEngine::WhisperEngine(std::shared_ptr<ModelStore> store, std::int32_t thread_count)
    : store_(std::move(store)), thread_count_(std::max<std::int32_t>(1, thread_count)) {}

ModelCheck WhisperEngine::check_model_for_language(std::string_view language, std::string_view model) {
  ModelCheck check;
  // The language is judged before the model, so a refused language is reported even when the model
  // is unknown too. A model that is not in the catalogue comes back as NotReady with a failed
  // readiness, not as a kind of its own.
  if (!language_id(language)) {
    check.kind = ModelCheck::Kind::LanguageNotAccepted;
    check.text = std::string(language);
    return check;
  }
  check.model = std::string(model);
  const ModelCatalogEntry* row = find_speech_model(store_->catalog(), model);
  if (!row) {
    check.kind = ModelCheck::Kind::NotReady;
    check.readiness = ModelReadiness::failed(VoiceReasonSpec::with_text(K::UnknownModel, std::string(model)));
    return check;
  }
  check.readiness = store_->model_readiness(*row);
  check.kind = check.readiness.kind == ModelReadiness::Kind::Ready ? ModelCheck::Kind::Ready : ModelCheck::Kind::NotReady;
  return check;
}

void WhisperEngine::fetch_model(std::string_view model) {
  const ModelCatalogEntry* row = find_speech_model(store_->catalog(), model);
  // Unlike download_model, this leaves a model alone once the store has a fetch status for it, so
  // repeated calls do not start another download.
  if (!row || store_->has_fetch_status(row->id)) return;
  if (!store_->is_model_intact(*row)) store_->start_model_download(*row);
}

bool WhisperEngine::download_model(std::string_view model) {
  const ModelCatalogEntry* row = find_speech_model(store_->catalog(), model);
  if (!row) return false;
  if (!store_->is_model_intact(*row)) store_->start_model_download(*row);
  // True means that the catalogue knows the model, not that a download was started: an intact file
  // also gives true.
  return true;
}

std::optional<ModelReadiness> WhisperEngine::detector_readiness() {
  const ModelCatalogEntry* row = find_detector(store_->catalog());
  if (!row) return std::nullopt;
  return store_->model_readiness(*row);
}

bool WhisperEngine::download_detector() {
  const ModelCatalogEntry* row = find_detector(store_->catalog());
  if (!row) return false;
  if (!store_->is_model_intact(*row)) store_->start_model_download(*row);
  return true;
}

std::vector<ModelListEntry> WhisperEngine::model_readiness_list() {
  std::vector<ModelListEntry> out;
  for (const auto& row : store_->catalog()) {
    // The catalogue also lists files of other kinds, such as the detector, which are not offered
    // as speech models.
    if (row.kind != ModelKind::SpeechModel) continue;
    out.push_back({row.id, store_->model_readiness(row), row.size});
  }
  return out;
}

std::optional<std::string> WhisperEngine::model_digest(std::string_view model) const {
  const ModelCatalogEntry* row = find_speech_model(store_->catalog(), model);
  if (!row) return std::nullopt;
  return row->expected_digest;
}

bool WhisperEngine::is_long_clip(std::uint64_t samples_48k) const { return is_long_clip_samples(samples_48k); }

std::expected<WhisperContextPtr, EngineError> WhisperEngine::load_whisper_context(const ModelCatalogEntry& row) {
  // The lock is held through the whole load, so a second caller waits and then finds the context
  // here instead of loading the same model again.
  std::lock_guard lock(context_mutex_);
  if (context_ && context_->first == row.id) return context_->second;
  const std::string path = store_->path_of(row).string();
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(EngineError::failed(VoiceReasonSpec::with_text(
        K::ModelLoadFailed, "A null byte was detected in a user-provided string. Index: " + std::to_string(nul))));
  }
  // The context is loaded without a decoder state because each transcription creates its own.
  whisper_context* raw = whisper_init_from_file_with_params_no_state(path.c_str(), build_context_params());
  if (!raw) {
    return std::unexpected(EngineError::failed(VoiceReasonSpec::with_text(K::ModelLoadFailed, std::string(kNoContext))));
  }
  WhisperContextPtr context(raw, whisper_free);
  // One model is cached at a time. Replacing it drops only the cache's reference: a transcription
  // still using the old context keeps it alive, and the last holder frees it. A failed load
  // returns earlier and leaves the cached context in place.
  context_ = std::make_pair(row.id, context);
  return context;
}

TranscribeResult WhisperEngine::transcribe(const TranscriptionRequest& request, TranscriptionSink& sink) {
  const ModelCatalogEntry* row = find_speech_model(store_->catalog(), request.model);
  if (!row || !store_->is_model_intact(*row)) {
    return std::unexpected(EngineError::unavailable(VoiceReasonSpec::unit(K::ModelNotDownloaded)));
  }
  // Keeping one sample for every three turns 48 kHz into the 16 kHz that whisper expects.
  const std::vector<float> audio = decimate_samples(request.samples, 3);
  const std::vector<SampleRange> chunks = plan_chunks(audio);
  sink.report_progress(0, 100);
  // A recording with nothing to decode succeeds with an empty list, and the model is not loaded
  // for it.
  if (chunks.empty()) return std::vector<SpeechSegment>{};

  auto context = load_whisper_context(*row);
  if (!context) return std::unexpected(std::move(context.error()));
  const whisper_token eot = whisper_token_eot(context->get());
  // The prompt is built once and must outlive the loop, as each chunk's parameters point into it.
  auto prompt = build_vocabulary_prompt(whisper_tokenizer(context->get()), request.vocabulary);
  if (!prompt) return std::unexpected(EngineError::failed(std::move(prompt.error())));

  // Declared after context, so it is destroyed first, while the context it was made from is still
  // held.
  std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(whisper_init_state(context->get()),
                                                                      &whisper_free_state);
  if (!state) return std::unexpected(engine_failed(std::string(kNoContext)));

  std::vector<SpeechSegment> segments;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Cancelling is checked between chunks, so a chunk already being decoded runs to its end. The
    // segments gathered so far are discarded.
    if (sink.is_cancelled()) return std::unexpected(EngineError::cancelled());
    const SampleRange range = chunks[i];
    const std::vector<float> piece =
        pad_for_whisper(std::span<const float>(audio).subspan(range.start, range.length()));
    // Whisper's times start at 0 in each chunk; this moves them to their place in the recording.
    // At 16 kHz, a chunk starting at sample 480000 has an offset of 30000 ms.
    const std::uint64_t offset_ms = static_cast<std::uint64_t>(range.start) * 1000 / kWhisperRate;

    // Each chunk needs its own channel, because a closed one cannot be opened again.
    Rendezvous<RelayMessage> channel;
    std::thread relay([&channel, &sink, &chunks, i, offset_ms] {
      while (auto message = channel.receive()) {
        if (const auto* p = std::get_if<RelayProgress>(&*message)) {
          sink.report_progress(chunk_progress(chunks, i, p->percent), 100);
        } else {
          const auto& s = std::get<RelaySegment>(*message);
          // These early segments carry text and times but no probabilities; the ones returned at
          // the end are read from the state with them.
          sink.report_segments({segment_from_times(offset_ms, s.text, s.t0, s.t1)});
        }
      }
    });
    whisper_full_params params = build_decode_params(request.language, thread_count_, *prompt);
    params.progress_callback = on_progress;
    params.progress_callback_user_data = &channel;
    params.new_segment_callback = on_new_segments;
    params.new_segment_callback_user_data = &channel;
    const int rc = whisper_full_with_state(context->get(), state.get(), params, piece.data(),
                                           static_cast<int>(piece.size()));
    // Decoding is over, so no callback is still sending. Closing makes receive return nothing,
    // which ends the relay loop; without it the join would wait forever. Both steps come before
    // the error check so that a failed decode also ends the thread, and after the join the sink is
    // called from this thread alone.
    channel.close();
    relay.join();
    if (rc != 0) {
      return std::unexpected(
          engine_failed("Generic whisper error. Varies depending on the function. Error code: " + std::to_string(rc)));
    }
    // The state is reused for the next chunk, whose decode replaces these segments, so they must
    // be copied out now.
    const int n = whisper_full_n_segments_from_state(state.get());
    for (int j = 0; j < n; ++j) {
      auto seg = read_whisper_segment(state.get(), j, offset_ms, eot);
      if (!seg) return std::unexpected(std::move(seg.error()));
      segments.push_back(std::move(*seg));
    }
    // Passing the next index with 0 percent marks this chunk as finished; after the last chunk
    // that index equals chunks.size().
    sink.report_progress(chunk_progress(chunks, i + 1, 0), 100);
  }
  return segments;
}

}  // namespace tovel::voice
