// Spoken punctuation: a user who dictates says "comma" or "neuer Absatz" and means a comma or a new
// paragraph. The phrases of four languages become their marks, spoken paragraph breaks split segments,
// the letter after a sentence end is upper-cased, split segments share their time span by characters,
// and every resulting text is cleaned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/transcript/segment.hpp"

namespace tovel::voice {

enum class MarkRule : std::uint8_t {
  Always,
  AfterEnginePeriod,  // counts only when the engine itself wrote a "." right after the phrase
  NotBetweenNumbers,  // stays a word with a number on both sides ("3 comma 5")
};

// One spoken phrase and what replaces it; an empty mark is a paragraph break.
struct SpokenMark {
  std::string_view phrase;
  std::string_view mark;
  MarkRule rule;
};

// The table of "en", "de", "fr" or "es"; a region after "-" or "_" is ignored, letters in any ASCII case.
// Nothing for any other language.
std::optional<std::span<const SpokenMark>> dictation_table_for_language(std::string_view language);

// Full lower case, with the typographic apostrophe U+2019 read as "'".
std::string normalize_dictation_word(std::string_view word);

// The segments with spoken punctuation applied and their texts cleaned. With the flag off or no language
// they come back as they are; a language without a table only has its texts cleaned.
std::vector<TranscriptSegment> apply_spoken_punctuation(const std::vector<TranscriptSegment>& segments,
                                                        std::optional<std::string_view> language, bool enabled);

}  // namespace tovel::voice
