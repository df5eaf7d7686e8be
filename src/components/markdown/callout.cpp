/*
 * Reads the header at the start of a quote's text into a Callout, maps a written kind to the fixed
 * set of kinds, and counts the markers of a line made only of them. Parsing and kind lookup are
 * separate steps: the parser lowercases the kind but accepts an unfamiliar one, and the lookup
 * then answers Unlisted for it. Nothing is shared between calls.
 */
#include "components/markdown/callout.hpp"

#include <array>
#include <utility>

#include "components/markdown/inline.hpp"
#include "components/markdown/lines.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

namespace {

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = unicode::decode_utf8(s, i);
    if (unicode::is_white_space(d.cp) || d.cp == U'\v') return true;
    i += d.len;
  }
  return false;
}

}  // namespace

std::optional<Callout> parse_callout(std::string_view text) {
  const std::string_view content = split_block_anchor(text).first;
  if (!content.starts_with("[!")) return std::nullopt;
  // The search starts past "[!", so a close at 2 means an empty kind, "[!]", which is no callout.
  const std::size_t close = content.find(']', 2);
  if (close == std::string_view::npos || close == 2) return std::nullopt;
  const std::string_view written = content.substr(2, close - 2);
  if (has_white_space(written)) return std::nullopt;
  Callout c;
  c.kind = unicode::to_lower_full(written);
  // Counts the bytes as written, because lowercasing can change a kind's length in UTF-8. The 3 is
  // "[!" plus "]": "[!warning]- Title" gives 7 + 3 = 10, then 11 with the fold mark.
  c.header_length = written.size() + 3;
  std::size_t p = close + 1;
  if (p < content.size() && (content[p] == '-' || content[p] == '+')) {
    c.fold = content[p] == '-' ? CalloutFold::Collapsed : CalloutFold::Expanded;
    c.header_length += 1;
    ++p;
  }
  if (p < content.size()) {
    // White space must separate the header from a title, so "[!note]x" is an ordinary quote.
    if (!unicode::is_white_space(unicode::decode_utf8(content, p).cp)) return std::nullopt;
    const std::string_view title = unicode::trim_white_space(content.substr(p));
    if (!title.empty()) c.title = std::string(title);
  }
  return c;
}

CalloutKind callout_kind(std::string_view written) {
  // Keep the array size equal to the number of entries: a larger one would add entries with an
  // empty name and kind 0, which is Note.
  static constexpr std::array<std::pair<std::string_view, CalloutKind>, 27> kTable{{
      {"note", CalloutKind::Note},        {"abstract", CalloutKind::Abstract}, {"summary", CalloutKind::Abstract},
      {"tldr", CalloutKind::Abstract},    {"info", CalloutKind::Info},         {"todo", CalloutKind::Todo},
      {"tip", CalloutKind::Tip},          {"hint", CalloutKind::Tip},          {"important", CalloutKind::Tip},
      {"success", CalloutKind::Success},  {"check", CalloutKind::Success},     {"done", CalloutKind::Success},
      {"question", CalloutKind::Question}, {"help", CalloutKind::Question},    {"faq", CalloutKind::Question},
      {"warning", CalloutKind::Warning},  {"caution", CalloutKind::Warning},   {"attention", CalloutKind::Warning},
      {"failure", CalloutKind::Failure},  {"fail", CalloutKind::Failure},      {"missing", CalloutKind::Failure},
      {"danger", CalloutKind::Danger},    {"error", CalloutKind::Danger},      {"bug", CalloutKind::Bug},
      {"example", CalloutKind::Example},  {"quote", CalloutKind::Quote},       {"cite", CalloutKind::Quote},
  }};
  // The comparison is exact, so a kind with capitals comes out as Unlisted.
  for (const auto& [name, kind] : kTable) {
    if (name == written) return kind;
  }
  return CalloutKind::Unlisted;
}

std::optional<std::uint8_t> bare_quote_depth(const Block& block) {
  if (block.layout_kind(false) != LayoutKind::Paragraph) return std::nullopt;
  std::size_t i = 0;
  while (i < block.text.size() && (block.text[i] == ' ' || block.text[i] == '\t')) ++i;
  std::string probe(block.text.substr(i));
  probe += ' ';
  const auto q = quote_marker(probe);
  // The marker must cover the whole probe, added space included; anything left over means the line
  // has other content.
  if (!q || q->second != probe.size()) return std::nullopt;
  return q->first;
}

}  // namespace tovel::markdown
