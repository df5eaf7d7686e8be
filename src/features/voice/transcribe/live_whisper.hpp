// The live decoder over whisper.cpp: one decoding state for the session, a reduced audio context, the
// session's language and vocabulary prompt.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "features/voice/engine/vocabulary.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/transcribe/live_session.hpp"

namespace tovel::voice {

inline constexpr int kLiveAudioContext = 768;

// Loads the model's context through the engine and builds the prompt: the decoder for a session, or the
// engine's reason (model_not_downloaded when the model is not in the catalogue or not on disk).
std::expected<std::unique_ptr<UtteranceDecoder>, EngineError> open_whisper_live_decoder(
    WhisperEngine& engine, std::string language, std::string_view model, const std::vector<std::string>& vocabulary,
    std::size_t* prompt_tokens = nullptr);

// The speech detector over whisper.cpp's voice activity detection: a frame is speech when one of the
// 512-sample windows it completes is judged speech. The failure when the file does not load.
std::expected<std::unique_ptr<UtteranceCutter>, VoiceReasonSpec> load_speech_detector(
    const std::filesystem::path& path);

// Opens a live session: the decoder as above; with `vad`, the speech detector when its file is on disk
// (its download is started when it is not), else the loudness cutter. A detector that does not load is
// logged and the session hears by loudness.
std::expected<std::unique_ptr<LiveSession>, EngineError> open_live_session(WhisperEngine& engine, std::string language,
                                                                          std::string_view model,
                                                                          const std::vector<std::string>& vocabulary,
                                                                          bool vad, LiveReports& reports);

}  // namespace tovel::voice
