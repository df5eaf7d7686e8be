/*
 * Decides segment by segment whether the engine's text is kept. Text made up of bracketed tags
 * goes at once, and text that cannot be cleaned goes next. What remains is dropped only when it is
 * suspect, by probability or by a stock phrase, and every window it covers is quiet. The functions
 * are stateless and keep the input order.
 */
#include "features/voice/transcript/guard.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "components/unicode/unicode.hpp"
#include "features/voice/transcript/clean.hpp"

namespace tovel::voice {

namespace {

// Compared with normalized text, so entries must be lower case and free of outer punctuation;
// "Music." here would never match.
constexpr std::array<std::string_view, 8> kWholePhrases = {
    "blank_audio", "music", "silence", "thank you", "thanks for watching", "thank you for watching", "you", ""};
// Matched as prefixes, so whatever follows these words does not matter.
constexpr std::array<std::string_view, 2> kLeadingPhrases = {"subtitles by", "please subscribe"};

// Letters and digits kept at both ends, the inside as it is, then fully lower-cased.
std::string normalize_for_phrases(std::string_view text) {
  // Both walks move by whole UTF-8 characters, so the cut never splits one. " Thank you!" becomes
  // "thank you", and "[BLANK_AUDIO]" becomes "blank_audio" with its inner underscore kept.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = unicode::decode_utf8(text, begin);
    if (unicode::is_alphanumeric(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t prev = unicode::prev_char_start(text, end);
    if (unicode::is_alphanumeric(unicode::decode_utf8(text, prev).cp)) break;
    end = prev;
  }
  return unicode::to_lower_full(text.substr(begin, end - begin));
}

bool matches_phrase_list(std::string_view normalized) {
  if (std::find(kWholePhrases.begin(), kWholePhrases.end(), normalized) != kWholePhrases.end()) return true;
  return std::any_of(kLeadingPhrases.begin(), kLeadingPhrases.end(),
                     [&](std::string_view p) { return normalized.starts_with(p); });
}

bool is_suspect(const TranscriptSegment& segment) {
  if (segment.no_speech_prob && *segment.no_speech_prob >= kNoSpeechThreshold) return true;
  return matches_phrase_list(normalize_for_phrases(segment.text));
}

bool overlaps_sound(const TranscriptSegment& segment, const std::vector<bool>& quiet) {
  const std::uint64_t first = segment.start_ms / kQuietWindowMs;
  // The end is exclusive: 200 to 300 ms touches window 2 only, since 299 / 100 is 2. The zero case
  // avoids unsigned wrap-around.
  const std::uint64_t last_ms = segment.end_ms == 0 ? 0 : segment.end_ms - 1;
  // Taking the larger value gives an empty or reversed segment its starting window, so 300 to 300
  // still checks window 3.
  const std::uint64_t last = std::max(last_ms, segment.start_ms) / kQuietWindowMs;
  // Windows past the end of the flags count as quiet, so the walk stops there.
  for (std::uint64_t i = first; i <= last && i < quiet.size(); ++i) {
    if (!quiet[static_cast<std::size_t>(i)]) return true;
  }
  return false;
}

// Skips white space and the given ASCII marks from `pos`.
std::size_t skip_space_and(std::string_view text, std::size_t pos, std::string_view marks) {
  while (pos < text.size()) {
    const auto d = unicode::decode_utf8(text, pos);
    // The ASCII test must precede the narrowing cast: U+012C would otherwise shrink to 0x2C and
    // pass for a comma.
    const bool mark = d.cp < 0x80 && marks.find(static_cast<char>(d.cp)) != std::string_view::npos;
    if (!mark && !unicode::is_white_space(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

}  // namespace

bool is_only_bracketed_tags(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = unicode::decode_utf8(text, pos);
    if (!unicode::is_white_space(d.cp) && d.cp != U'¿' && d.cp != U'¡') break;
    pos += d.len;
  }
  // Blank text is not a tag; screen_segment leaves it to the cleaning step.
  if (pos >= text.size()) return false;
  while (true) {
    const char open = text[pos];
    const char close = open == '[' ? ']' : open == '(' ? ')' : '\0';
    if (close == '\0') return false;
    // Each pass consumes one tag and the marks after it. "[Music] (applause)." passes, "[Music]
    // hello" fails at the "h", and "((x))" fails because the first closer leaves an opener inside.
    const std::size_t closing = text.find(close, pos + 1);
    if (closing == std::string_view::npos) return false;
    // An opener inside the tag means the brackets do not pair up as one tag.
    if (text.substr(pos + 1, closing - pos - 1).find(open) != std::string_view::npos) return false;
    pos = skip_space_and(text, closing + 1, ".,!?");
    if (pos >= text.size()) return true;
  }
}

std::optional<TranscriptSegment> screen_segment(const TranscriptSegment& segment, const std::vector<bool>& quiet) {
  // Tags are dropped even over sound; the quiet flags are not consulted for them.
  if (is_only_bracketed_tags(segment.text)) return std::nullopt;
  auto kept = clean_segment(segment);
  if (!kept) return std::nullopt;
  // The test reads the engine's own text, not the cleaned copy, and either sign of speech is
  // enough to keep it: unsuspicious words or one window with sound.
  if (is_suspect(segment) && !overlaps_sound(segment, quiet)) return std::nullopt;
  return kept;
}

std::vector<TranscriptSegment> keep_speech_segments(const std::vector<TranscriptSegment>& segments,
                                                    const std::vector<bool>& quiet) {
  std::vector<TranscriptSegment> out;
  out.reserve(segments.size());
  for (const TranscriptSegment& segment : segments) {
    if (auto kept = screen_segment(segment, quiet)) out.push_back(std::move(*kept));
  }
  return out;
}

}  // namespace tovel::voice
