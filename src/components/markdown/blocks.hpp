#pragma once
// The CommonMark block pass: finds the constructs that span several lines and are taken
// whole by the document parser, with their byte ranges.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tovel::markdown {

enum class BlockEventKind : std::uint8_t {
  FencedCode,
  IndentedCode,
  Html,
  FootnoteDefinition,
  Table,
  Metadata,
  DisplayMath,
  Rule,
};

struct BlockEvent {
  BlockEventKind kind;
  std::size_t start;  // within the construct's first line
  std::size_t end;    // within (or just after) its last line
  bool operator==(const BlockEvent&) const = default;
};

// CommonMark block structure (block quotes, list items, footnote definitions as containers;
// fenced and indented code, the seven HTML block kinds, setext underlines, thematic breaks,
// ATX headings, pipe tables and paragraphs as leaves), a metadata block at the very start,
// and display math inside paragraphs. Events come sorted by start. Linear in the text's size.
std::vector<BlockEvent> scan_block_events(std::string_view text);

}  // namespace tovel::markdown
