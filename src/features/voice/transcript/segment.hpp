// One timed piece of a transcript, as the speech engine gives it and every later step passes it on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovel::voice {

struct TranscriptSegment {
  std::string text;
  std::optional<float> no_speech_prob;  // the engine's belief that the piece holds no speech
  std::optional<float> token_prob;      // mean probability of the text's tokens
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool paragraph_start = false;

  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

}  // namespace tovel::voice
