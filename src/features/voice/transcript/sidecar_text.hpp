// The text of a WebVTT transcript beside a recording: a header block that says how the transcript was
// made, then one cue per segment. Building the text and reading any WebVTT text back, as far as the
// rules allow (files of other tools included).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/transcript/segment.hpp"

namespace tovel::voice {

struct SidecarHeader {
  std::string engine;  // empty when a read header has none
  std::optional<std::string> model;
  std::optional<std::string> digest;  // the model file's SHA-256, 64 lowercase hex digits
  std::optional<std::string> language;
  std::optional<std::string> os;
  bool captured_here = false;
  bool live = false;

  friend bool operator==(const SidecarHeader&, const SidecarHeader&) = default;
};

struct SidecarContents {
  std::optional<SidecarHeader> header;  // none without a "NOTE tovel-voice" block
  std::vector<TranscriptSegment> cues;  // no no-speech probability; the confidence as the token probability
};

// Control characters become spaces and "-->" is shortened until none is left, so that no value can end
// its line or pass for a timing line.
std::string sanitize_sidecar_value(std::string_view value);

// "hh:mm:ss.mmm", hours at least two digits and unbounded.
std::string format_sidecar_time(std::uint64_t ms);
// "[h:]mm:ss.mmm" with exactly three millisecond digits and minutes and seconds at most 59; saturates.
std::optional<std::uint64_t> parse_sidecar_time(std::string_view text);

// The whole file's text.
std::string build_sidecar_text(const SidecarHeader& header, std::span<const TranscriptSegment> segments);
// Any text: invalid UTF-8 replaced, a byte order mark dropped, cues with bad timings skipped.
SidecarContents parse_sidecar_text(std::string_view bytes);

}  // namespace tovel::voice
