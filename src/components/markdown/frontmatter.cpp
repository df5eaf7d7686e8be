/*
 * Finds the front matter that opens a note and reads the note mode from it. The text is split into
 * lines that keep their endings, the first line must open the block, and the first fence after it
 * decides whether there is front matter at all. The mode reader then scans only the lines between
 * the two fences. Lines are views into the given text, which must outlive the result.
 */
#include "components/markdown/frontmatter.hpp"

#include <string>

#include "components/markdown/model.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

namespace {

std::vector<std::string_view> split_after_lf(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // A final line feed adds no empty line after it: "a\n" is one line, and an empty text has none.
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view strip_line_ending(std::string_view line) {
  // The two-byte ending is tested first; otherwise the "\r" would stay on the line.
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

}  // namespace

// Only spaces may follow the three characters before the line ends, so "----" and "--- x" are no
// fences. The returned view points at a literal and does not depend on the line's lifetime.
std::optional<std::string_view> front_matter_fence(std::string_view line) {
  std::string_view marker;
  if (line.starts_with("---")) {
    marker = "---";
  } else if (line.starts_with("...")) {
    marker = "...";
  } else {
    return std::nullopt;
  }
  if (line.size() == 3) return marker;
  if (line[3] == marker[0]) return std::nullopt;
  std::size_t i = 3;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == line.size() || line[i] == '\r' || line[i] == '\n') return marker;
  return std::nullopt;
}

bool is_blank_line(std::string_view line) {
  for (const char c : line) {
    if (c == '\r' || c == '\n') return true;
    if (c != '\t' && c != '\v' && c != '\f' && c != ' ') return false;
  }
  return true;
}

std::optional<FrontMatter> parse_front_matter(std::string_view text) {
  auto lines = split_after_lf(text);
  if (lines.empty()) return std::nullopt;
  const std::string_view first = lines[0];
  if (first.size() < 3 || !first.starts_with("---")) return std::nullopt;
  // The opening line is more lenient than front_matter_fence: tabs and form feeds may also follow
  // the dashes.
  for (std::size_t i = 3; i < first.size(); ++i) {
    const char c = first[i];
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return std::nullopt;
  }
  // At least one line of content is required directly after the opening, so closing_index is 2 or
  // more in a result.
  if (lines.size() < 2 || front_matter_fence(lines[1]) || is_blank_line(lines[1])) return std::nullopt;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    if (auto marker = front_matter_fence(lines[k])) {
      // A "..." reached before any "---" rejects the front matter instead of closing it.
      if (*marker != "---") return std::nullopt;
      return FrontMatter{std::move(lines), k};
    }
  }
  return std::nullopt;
}

bool is_front_matter_text(std::string_view text) { return parse_front_matter(text).has_value(); }

NoteMode read_note_mode(const ParsedBlock* first) {
  if (first == nullptr || first->block.layout_kind(true) != LayoutKind::FrontMatter) return NoteMode::None;
  const auto fm = parse_front_matter(first->block.text);
  if (!fm) return NoteMode::None;
  for (std::size_t i = 1; i < fm->closing_index; ++i) {
    const std::string line = ascii_lower(strip_line_ending(fm->lines[i]));
    // The key must start the line, in either case; an indented one is skipped.
    if (line.size() < 5 || !line.starts_with("mode:")) continue;
    const std::string value = ascii_lower(unicode::trim_white_space(std::string_view(line).substr(5)));
    if (value == "document") return NoteMode::Document;
    if (value == "outliner") return NoteMode::Outliner;
    // The first "mode:" line settles the answer, so an unknown or empty value gives Other and
    // later lines are not read.
    return NoteMode::Other;
  }
  return NoteMode::None;
}

bool contains_control(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The tests need code points, not bytes: U+00C0 is encoded as C3 80, whose second byte would
    // wrongly fall in the 0x80 to 0x9F range.
    const auto d = unicode::decode_utf8(text, i);
    const char32_t c = d.cp;
    // Tab is the one control character allowed; line feeds, carriage returns and the two Unicode
    // separators count as controls.
    if ((c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    i += d.len;
  }
  return false;
}

}  // namespace tovel::markdown
