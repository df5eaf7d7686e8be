/*
 * Turns the indentation of parsed blocks into outline depths and infers the note's indentation
 * style on the way. One pass in document order keeps a stack of the columns of the open list
 * levels: list items change it, code and indented raw blocks only look themselves up in it, and an
 * unindented block that is not blank empties it. The small helpers measure columns and judge what
 * a single indentation says about style.
 */
#include "components/markdown/depths.hpp"

#include <algorithm>

#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

std::string_view leading_indentation(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return text.substr(0, i);
}

std::size_t indent_columns(std::string_view text) {
  std::size_t col = 0;
  // A tab moves to the next stop rather than adding 4: two spaces and a tab reach column (2 / 4 +
  // 1) * 4 = 4.
  for (const char c : leading_indentation(text)) col = c == '\t' ? (col / 4 + 1) * 4 : col + 1;
  return col;
}

std::optional<IndentStyle> infer_indent_style(std::string_view indentation, std::size_t step) {
  // A tab settles the style whatever the step is; without one, a step above 5 is no evidence and
  // the caller goes on looking.
  if (indentation.find('\t') != std::string_view::npos) return IndentStyle{false, 2};
  if (step <= 5) return IndentStyle{true, static_cast<std::uint8_t>(std::max<std::size_t>(step, 1))};
  return std::nullopt;
}

namespace {

bool is_blank_unicode(std::string_view s) {
  // An empty text, or a first byte that is ASCII and not white space, answers without decoding:
  // most lines.
  if (s.empty()) return true;
  const auto b = static_cast<unsigned char>(s[0]);
  // Bytes from 0x80 up may begin a Unicode space, so they go on to the decoding test below.
  if (b < 0x80 && b != ' ' && (b < '\t' || b > '\r')) return false;
  return unicode::trim_white_space_start(s).empty();
}

}  // namespace

bool ends_list_context(const ParsedBlock& b) {
  if (is_blank_unicode(b.prefix) && is_blank_unicode(b.block.text)) return false;
  const std::string_view lead = b.prefix.empty() ? b.block.text : b.prefix;
  return lead.empty() || (lead[0] != ' ' && lead[0] != '\t');
}

IndentStyle assign_depths(std::vector<ParsedBlock>& blocks,
                          const std::vector<std::size_t>& failed_code_regions) {
  std::vector<std::size_t> stack;
  std::optional<IndentStyle> list_style;
  std::optional<IndentStyle> fallback_style;
  std::size_t next_failed = 0;

  // The deepest stack entry at most c: depth under it, and style evidence.
  auto lookup = [&](std::size_t c, std::string_view indentation, bool set_depth, std::uint64_t& depth) {
    // The stack is strictly increasing, so the entry is found by binary search.
    const auto it = std::upper_bound(stack.begin(), stack.end(), c);
    std::optional<std::size_t> found;
    if (it != stack.begin()) found = static_cast<std::size_t>(it - stack.begin()) - 1;
    if (!found) {
      if (set_depth) depth = 0;
      return;
    }
    const std::size_t pos = *found;
    if (stack[pos] == c) {
      if (set_depth) depth = pos;
      if (pos > 0 && !fallback_style) fallback_style = infer_indent_style(indentation, c - stack[pos - 1]);
    } else {
      if (set_depth) depth = pos + 1;
      if (!fallback_style) fallback_style = infer_indent_style(indentation, c - stack[pos]);
    }
  };

  for (std::size_t index = 0; index < blocks.size(); ++index) {
    ParsedBlock& pb = blocks[index];
    Block& b = pb.block;
    while (next_failed < failed_code_regions.size() && failed_code_regions[next_failed] < index) ++next_failed;
    // The cursor only moves forward, so failed_code_regions must be in ascending order.
    const bool failed_code = next_failed < failed_code_regions.size() && failed_code_regions[next_failed] == index;

    if (b.kind == BlockKind::Bullet || b.kind == BlockKind::Ordered || b.kind == BlockKind::Task) {
      const std::string_view indentation = leading_indentation(pb.prefix);
      const std::size_t c = indent_columns(pb.prefix);
      while (!stack.empty() && stack.back() > c) stack.pop_back();
      // Deeper levels are gone by now, so pushing keeps the stack strictly increasing, which the
      // binary search needs. Items at columns 0, 4 and 2 get depths 0, 1 and 1: the third replaces
      // column 4 with 2.
      if (stack.empty() || stack.back() != c) stack.push_back(c);
      b.depth = stack.size() - 1;
      if (b.depth >= 1 && !list_style) {
        list_style = infer_indent_style(indentation, c - stack[stack.size() - 2]);
      }
      continue;
    }
    if (b.kind == BlockKind::Code || (b.kind == BlockKind::Raw && !pb.prefix.empty())) {
      lookup(indent_columns(pb.prefix), leading_indentation(pb.prefix), true, b.depth);
    } else if (b.kind == BlockKind::Raw && failed_code && !b.text.empty()) {
      // This block's indentation is inside its text, so it counts as evidence of style only and
      // its depth stays 0.
      std::uint64_t unused = 0;
      lookup(indent_columns(b.text), leading_indentation(b.text), false, unused);
      b.depth = 0;
    } else {
      b.depth = 0;
    }
    // Runs after the lookup, so the block itself is still placed against the old levels and only
    // later blocks lose them.
    if (ends_list_context(pb)) stack.clear();
  }
  // Nested list items outrank code and raw blocks as evidence, even when those come earlier in the
  // note.
  if (list_style) return *list_style;
  if (fallback_style) return *fallback_style;
  return IndentStyle{};
}

}  // namespace tovel::markdown
