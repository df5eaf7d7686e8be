/*
 * Converts block kinds and task states to their written forms, reads task states back, and holds
 * small helpers for line endings, change hashes and page keys. Reading an unknown task word or box
 * character gives none, while writing an enum value outside its list falls back on a fixed answer.
 */
#include "components/markdown/model.hpp"

#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

std::string_view block_type_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::Bullet: return "bullet";
    case BlockKind::Ordered: return "ordered";
    case BlockKind::Task: return "task";
    case BlockKind::Quote: return "quote";
    case BlockKind::Rule: return "rule";
    case BlockKind::Heading: return "heading";
    case BlockKind::Paragraph: return "paragraph";
    case BlockKind::Code: return "code";
    case BlockKind::Raw: return "raw";
  }
  return "raw";
}

std::string_view TaskState::token() const {
  switch (value) {
    case Todo: return "todo";
    case Now: return "now";
    case Done: return "done";
    case Cancelled: return "cancelled";
  }
  return "todo";
}

std::optional<TaskState> TaskState::from_token(std::string_view word) {
  if (word == "todo") return TaskState(Todo);
  if (word == "now") return TaskState(Now);
  if (word == "done") return TaskState(Done);
  if (word == "cancelled") return TaskState(Cancelled);
  return std::nullopt;
}

char TaskState::box_char() const {
  switch (value) {
    case Todo: return ' ';
    case Now: return '/';
    case Done: return 'x';
    case Cancelled: return '-';
  }
  return ' ';
}

std::optional<TaskState> TaskState::from_box_char(char c) {
  switch (c) {
    case ' ': return TaskState(Todo);
    case '/': return TaskState(Now);
    case 'x':
    // Both cases read as Done but box_char gives "x", so the capital is not kept by the state.
    case 'X': return TaskState(Done);
    case '-': return TaskState(Cancelled);
    default: return std::nullopt;
  }
}

bool ends_with_newline(const ParsedBlock& b) {
  if (!b.suffix.empty()) return b.suffix.back() == '\n';
  return !b.block.text.empty() && b.block.text.back() == '\n';
}

void close_code_text(ParsedBlock& b, bool crlf) {
  if (b.block.kind != BlockKind::Code) return;
  auto& text = b.block.text;
  // Empty text stays empty: the closing fence then directly follows the line ending of the opening
  // one.
  if (!text.empty() && text.back() != '\n') text += crlf ? "\r\n" : "\n";
}

std::string content_hash(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a signed char of 0x80 or more would extend its sign and flip the upper
    // bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // The lowest four bits fill the last place, so small values keep their leading zeros.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[h & 0xF];
    h >>= 4;
  }
  return out;
}

std::string normalize_page(std::string_view text) {
  return unicode::to_lower_full(unicode::trim_white_space(text));
}

}  // namespace tovel::markdown
