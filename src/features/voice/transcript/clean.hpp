// The one cleaning every transcript text passes before it is kept: text from a speech model must not
// change the structure of the note it lands in (no control characters, no accidental wiki link, no
// trailing block anchor, no line that reads as a heading, list item, quote or rule).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/voice/transcript/segment.hpp"

namespace tovel::voice {

// The cleaned text, or nothing when nothing is left or the text cannot be made plain.
std::optional<std::string> clean_transcript_text(std::string_view text);

// Whether `text` survives unchanged as the whole text of a top-level bullet ("- " + text) and of a
// paragraph, with no heading, quote, number, task box, anchor or embed read into it.
bool reads_back_as_plain_text(std::string_view text);

// The segment with its text cleaned; nothing when the text cleans to nothing.
std::optional<TranscriptSegment> clean_segment(const TranscriptSegment& segment);

}  // namespace tovel::voice
