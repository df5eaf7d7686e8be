// The whisper.cpp pieces the file path and the live path share. Includes whisper.h: for the engine's
// own sources and its tests only.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <expected>
#include <string>

#include "features/voice/engine/segment.hpp"
#include "features/voice/engine/speech_engine.hpp"
#include "features/voice/engine/vocabulary.hpp"

namespace tovel::voice {

// Greedy decoding in the given language, no translation, nothing printed, the prompt tokens when any,
// whisper.cpp's own voice detection off. `language` and `prompt` must outlive the parameters.
whisper_full_params build_decode_params(const std::string& language, std::int32_t thread_count,
                                        const PromptTokens& prompt);

// The context parameters: CPU only, no flash attention, no token-level timing.
whisper_context_params build_context_params();

// Segment `index` of a decoded state, its times counted from `offset_ms`.
std::expected<SpeechSegment, EngineError> read_whisper_segment(whisper_state* state, int index, std::uint64_t offset_ms,
                                                               whisper_token eot);

// The tokenizer of a loaded context.
PromptTokenizer whisper_tokenizer(whisper_context* context);

}  // namespace tovel::voice
