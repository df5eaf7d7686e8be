// The names that steer the speech model's spelling, turned into whisper.cpp's initial prompt: one
// space, the names joined with ", ", tokenized and cut to the longest prefix of names that fits in
// 160 tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/voice_reason.hpp"

namespace tovel::voice {

inline constexpr std::size_t kMaxPromptTokens = 160;

using PromptTokens = std::vector<std::int32_t>;
// Tokenizes a text; fails with the engine's failure reason.
using PromptTokenizer = std::function<std::expected<PromptTokens, VoiceReasonSpec>(std::string_view text)>;

// Control characters (below U+0020 and U+007F to U+009F) removed, then trimmed; empty names dropped.
std::vector<std::string> prepare_vocabulary_names(std::span<const std::string> names);

// The tokens of " " + the first `count` prepared names joined with ", "; none for 0 names.
std::expected<PromptTokens, VoiceReasonSpec> prompt_tokens_for(const PromptTokenizer& tokenize,
                                                               std::span<const std::string> prepared, std::size_t count);

std::expected<PromptTokens, VoiceReasonSpec> build_vocabulary_prompt(const PromptTokenizer& tokenize,
                                                                     std::span<const std::string> names);

}  // namespace tovel::voice

namespace tovel {
class CacheDb;
}

namespace tovel::voice {

class SpeechEngine;

inline constexpr std::size_t kMaxVocabularyNames = 200;

// The names that matter in a vault: the wiki links of the recording's note first, then the titles of
// the vault's most linked pages. Never fails: a storage problem is logged and gives no names.
std::vector<std::string> collect_vault_vocabulary(const SpeechEngine& engine, CacheDb& cache, std::string_view vault_id,
                                                  std::optional<std::string_view> note_path);

}  // namespace tovel::voice
