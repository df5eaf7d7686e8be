/*
 * Turns blocks back into text by joining prefix, text and suffix in document order. Code text, and
 * raw text with a prefix, gets the prefix's leading indentation on its lines; other blocks are
 * written byte for byte.
 */
#include "components/markdown/render.hpp"

#include "components/markdown/depths.hpp"

namespace tovel::markdown {

std::string indent_lines(std::string_view indentation, std::string_view text) {
  if (indentation.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + indentation.size() * 4);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view piece = text.substr(pos, end - pos);
    // Blank lines stay bare: with two spaces, "a\n\nb" becomes "  a\n\n  b".
    if (piece != "\n" && piece != "\r\n") out.append(indentation);
    out.append(piece);
    pos = end;
  }
  return out;
}

namespace {

void append_block(std::string& out, const ParsedBlock& b) {
  if (b.block.kind == BlockKind::Code) {
    out += b.prefix;
    out += indent_lines(leading_indentation(b.prefix), b.block.text);
    out += b.suffix;
  } else if (b.block.kind == BlockKind::Raw && !b.prefix.empty()) {
    // The prefix itself is not written here: indent_lines already indents the first line, which
    // would otherwise be indented twice.
    out += indent_lines(leading_indentation(b.prefix), b.block.text);
    out += b.suffix;
  } else {
    out += b.prefix;
    out += b.block.text;
    out += b.suffix;
  }
}

}  // namespace

std::string render_block(const ParsedBlock& block) {
  std::string out;
  append_block(out, block);
  return out;
}

std::string render_document(const Document& document) {
  std::string out;
  out.reserve(document.source.size());
  for (const auto& b : document.blocks) append_block(out, b);
  return out;
}

}  // namespace tovel::markdown
