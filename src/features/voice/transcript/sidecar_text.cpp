/*
 * Builds the transcript text from a header and segments, and reads such text back into the same
 * types. The parser repairs the encoding, cuts the text into lines and feeds them in order to a
 * small state machine, which gathers the lines of one block and turns them into a header or a cue
 * when the block ends. Blocks end at a blank line, at a timing line or at the end of the text. The
 * two directions mirror each other: what the builder escapes the parser decodes, and the builder
 * writes no timing the parser would reject.
 */
#include "features/voice/transcript/sidecar_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "components/unicode/unicode.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::voice {

namespace {

constexpr std::string_view kHeaderNote = "NOTE tovel-voice";

// C0 controls, DEL and the C1 range. C1 characters such as U+0085 take two bytes in UTF-8, so the
// test needs decoded code points, not bytes.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The ampersand goes first; otherwise the "&" of a fresh "&lt;" would be escaped again. "a<b & c"
// becomes "a&lt;b &amp; c".
std::string escape_cue_text(std::string text) {
  replace_all(text, "&", "&amp;");
  replace_all(text, "<", "&lt;");
  replace_all(text, ">", "&gt;");
  return text;
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::uint64_t saturating_digits(std::string_view digits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + d cannot wrap. 18446744073709551615 still fits
    // exactly; with a last digit of 6 the result stays at the maximum.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && unicode::is_white_space(unicode::decode_utf8(text, pos).cp)) {
      pos += unicode::char_len(text, pos);
    }
    const std::size_t start = pos;
    while (pos < text.size() && !unicode::is_white_space(unicode::decode_utf8(text, pos).cp)) {
      pos += unicode::char_len(text, pos);
    }
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::optional<float> confidence_setting(std::string_view token) {
  constexpr std::string_view kPrefix = "confidence:";
  if (!token.starts_with(kPrefix)) return std::nullopt;
  const std::string_view number = token.substr(kPrefix.size());
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // Written as a negated range so that NaN, which from_chars accepts, is refused too.
  if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return static_cast<float>(value);
}

// A cue line: tags removed, the four entities decoded, trimmed.
std::string cue_line_text(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t pos = 0; pos < line.size();) {
    if (line[pos] != '<') {
      out += line[pos++];
      continue;
    }
    const std::size_t close = line.find('>', pos + 1);
    // A "<" that is never closed drops the rest of the line.
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" survives as the text
  // "<b>". "&amp;" comes last: "&amp;lt;" must give "&lt;" and not "<".
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  return std::string(unicode::trim_white_space(out));
}

enum class Block : std::uint8_t { Top, Header, Cue, Skipping };

// The parser's state between lines. Feed it each line in order through line(), then call
// end_block() once, or a block that runs to the end of the text is lost.
struct Reader {
  SidecarContents contents;
  Block state = Block::Top;
  // Views into the text being parsed, which must outlive the reader; the finished contents hold
  // their own strings.
  std::vector<std::string_view> kept;
  TranscriptSegment cue;

  void end_block() {
    if (state == Block::Header) {
      SidecarHeader header;
      for (const std::string_view line : kept) {
        const std::size_t colon = line.find(':');
        // Only the first colon separates, so a value may contain more of them. Lines without a
        // colon and unknown keys are ignored, and a repeated key takes its last value.
        if (colon == std::string_view::npos) continue;
        const std::string_view key = unicode::trim_white_space(line.substr(0, colon));
        std::string value(unicode::trim_white_space(line.substr(colon + 1)));
        if (key == "engine") header.engine = std::move(value);
        else if (key == "model") header.model = std::move(value);
        else if (key == "digest") header.digest = std::move(value);
        else if (key == "language") header.language = std::move(value);
        else if (key == "os") header.os = std::move(value);
        else if (key == "captured-here") header.captured_here = value == "true";
        else if (key == "live") header.live = value == "true";
      }
      contents.header = std::move(header);  // the last header block wins
    } else if (state == Block::Cue) {
      std::string text;
      for (const std::string_view line : kept) {
        std::string part = cue_line_text(line);
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
      }
      cue.text = std::move(text);
      // A cue without any text lines is kept, with empty text.
      contents.cues.push_back(std::move(cue));
    }
    kept.clear();
    cue = TranscriptSegment{};
    state = Block::Top;
  }

  void timing_line(std::string_view line) {
    const std::size_t arrow = line.find("-->");
    const std::string_view start_text = unicode::trim_white_space(line.substr(0, arrow));
    const std::vector<std::string_view> rest = split_white_space(line.substr(arrow + 3));
    const auto start = parse_sidecar_time(start_text);
    const auto end = rest.empty() ? std::nullopt : parse_sidecar_time(rest[0]);
    // A cue may have equal start and end, but not end before it starts. Skipping swallows the text
    // lines of a refused cue up to the next blank or timing line.
    if (!start || !end || *end < *start) {
      state = Block::Skipping;
      return;
    }
    state = Block::Cue;
    cue.start_ms = *start;
    cue.end_ms = *end;
    // Runs from the back, so the last readable confidence wins; index 0 is the end time and is
    // left out. Other settings, such as "align:start", are passed over.
    for (std::size_t i = rest.size(); i-- > 1;) {
      if (auto confidence = confidence_setting(rest[i])) {
        cue.token_prob = confidence;
        break;
      }
    }
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == "paragraph:start") cue.paragraph_start = true;
    }
  }

  void line(std::string_view text, bool first) {
    if (unicode::trim_white_space(text).empty()) {
      end_block();
      return;
    }
    // A timing line opens a new cue even when no blank line came before it, whatever block is
    // open.
    if (text.find("-->") != std::string_view::npos) {
      end_block();
      timing_line(text);
      return;
    }
    switch (state) {
      case Block::Top: {
        // Trailing white space is cut for the comparison with the header note, leading white space
        // is not.
        std::string_view right = text;
        while (!right.empty()) {
          const std::size_t prev = unicode::prev_char_start(right, right.size());
          if (!unicode::is_white_space(unicode::decode_utf8(right, prev).cp)) break;
          right = right.substr(0, prev);
        }
        if (first && text.starts_with("WEBVTT")) {
          state = Block::Skipping;
        } else if (right == kHeaderNote) {
          state = Block::Header;
        } else if (text == "NOTE" || text.starts_with("NOTE ") || text.starts_with("STYLE")) {
          state = Block::Skipping;
        }
        // Any other line, such as a cue identifier, leaves the state at Top, so a timing line may
        // follow it directly.
        break;
      }
      case Block::Header:
      case Block::Cue: kept.push_back(text); break;
      case Block::Skipping: break;
    }
  }
};

}  // namespace

std::string sanitize_sidecar_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const auto d = unicode::decode_utf8(value, pos);
    if (is_control(d.cp)) {
      out += ' ';
    } else {
      out.append(value.substr(pos, d.len));
    }
    pos += d.len;
  }
  // Shortening once is not enough: "--->" would become "-->" again.
  for (std::size_t pos = out.find("-->"); pos != std::string::npos; pos = out.find("-->", pos == 0 ? 0 : pos - 1)) {
    out.erase(pos, 1);
  }
  return out;
}

// 3723004 gives "01:02:03.004".
std::string format_sidecar_time(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1'000 % 60, ms % 1'000);
}

std::optional<std::uint64_t> parse_sidecar_time(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 3) return std::nullopt;
  const std::string_view millis = text.substr(dot + 1);
  if (!is_ascii_digits(millis)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view clock = text.substr(0, dot);
  for (std::size_t colon = clock.find(':'); colon != std::string_view::npos; colon = clock.find(':')) {
    parts.push_back(clock.substr(0, colon));
    clock.remove_prefix(colon + 1);
  }
  parts.push_back(clock);
  // Two parts are minutes and seconds, three have hours in front: "02:03.004" gives 123004 and
  // "1:02:03.004" gives 3723004. Empty parts fail the digit test below.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  for (const std::string_view part : parts) {
    if (!is_ascii_digits(part)) return std::nullopt;
  }
  const std::uint64_t hours = parts.size() == 3 ? saturating_digits(parts[0]) : 0;
  const std::uint64_t minutes = saturating_digits(parts[parts.size() - 2]);
  const std::uint64_t seconds = saturating_digits(parts[parts.size() - 1]);
  if (minutes > 59 || seconds > 59) return std::nullopt;
  std::uint64_t value = saturating_mul(hours, 3'600'000);
  // Minutes and seconds are at most 59 here, so the inner sum stays below one hour; only the hours
  // can reach the maximum.
  value = saturating_add(value, minutes * 60'000 + seconds * 1'000 + saturating_digits(millis));
  return value;
}

std::string build_sidecar_text(const SidecarHeader& header, std::span<const TranscriptSegment> segments) {
  std::string out = "WEBVTT\n\n";
  out += kHeaderNote;
  out += '\n';
  const auto field = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += sanitize_sidecar_value(value);
    out += '\n';
  };
  field("engine", header.engine);
  if (header.model) field("model", *header.model);
  if (header.digest) field("digest", *header.digest);
  if (header.language) field("language", *header.language);
  if (header.os) field("os", *header.os);
  out += header.captured_here ? "captured-here: true\n" : "captured-here: false\n";
  if (header.live) out += "live: true\n";
  for (const TranscriptSegment& s : segments) {
    out += '\n';
    out += format_sidecar_time(s.start_ms);
    out += " --> ";
    // An end before the start is raised to the start, since the parser would skip such a cue.
    out += format_sidecar_time(std::max(s.end_ms, s.start_ms));
    // Two decimals are kept, so a value read back may differ slightly: 0.876 is written as 0.88.
    if (s.token_prob) out += fmt::format(" confidence:{:.2f}", static_cast<double>(*s.token_prob));
    if (s.paragraph_start) out += " paragraph:start";
    out += '\n';
    // Replacing line breaks by spaces keeps the text on one line; a blank line inside it would end
    // the cue early.
    out += escape_cue_text(sanitize_sidecar_value(s.text));
    out += '\n';
  }
  return out;
}

SidecarContents parse_sidecar_text(std::string_view bytes) {
  // This copy owns the bytes that the reader's views point into, so it has to live until the last
  // block has ended.
  std::string text = json::to_valid_utf8(bytes);
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  Reader reader;
  bool first = true;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    reader.line(line, first);
    first = false;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // Closes a block that no blank line ended; after a closed block this does nothing.
  reader.end_block();
  return std::move(reader.contents);
}

}  // namespace tovel::voice
