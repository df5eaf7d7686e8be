// One timed piece of text as the speech engine hands it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovel::voice {

struct SpeechSegment {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<float> no_speech_prob;
  std::optional<float> token_prob;  // mean probability of the segment's text tokens
  bool paragraph_start = false;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

}  // namespace tovel::voice
