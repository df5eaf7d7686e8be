// The non-speech guard: speech models write plausible text over silence, music and noise (bracketed
// sound tags, a lone "you", the closing lines of video subtitles). The guard drops such segments unless
// they overlap sound, and cleans the texts of the ones it keeps.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "features/voice/transcript/segment.hpp"

namespace tovel::voice {

// At or above this no-speech probability a segment is suspect whatever its words.
inline constexpr float kNoSpeechThreshold = 0.6f;
// One quiet flag covers this many milliseconds of the recording, counted from its start.
inline constexpr std::uint64_t kQuietWindowMs = 100;

// `quiet` holds one flag per 100 ms window (true: quiet); windows past its end count as quiet.
std::vector<TranscriptSegment> keep_speech_segments(const std::vector<TranscriptSegment>& segments,
                                                    const std::vector<bool>& quiet);

// The segment with its text cleaned, or nothing when it is dropped.
std::optional<TranscriptSegment> screen_segment(const TranscriptSegment& segment, const std::vector<bool>& quiet);

// Whether the text holds nothing but tags such as "[Music]" or "(applause)", separated by white space and
// closing punctuation ("." "," "!" "?"), after optional leading white space and inverted marks.
bool is_only_bracketed_tags(std::string_view text);

}  // namespace tovel::voice
