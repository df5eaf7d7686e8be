#pragma once
// Writing edited blocks back into a parsed note: markers in the note's own style, splicing
// block edits, and keeping pipe tables apart from their neighbours.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/markdown/model.hpp"

namespace tovel::markdown {

// A block's marker: what is written before and after its text.
struct Marker {
  std::string prefix;
  std::string suffix;
  bool operator==(const Marker&) const = default;
};

// One edit of splice_blocks. Indexes count positions after all earlier edits were applied.
struct SpliceEdit {
  enum class Kind : std::uint8_t { ReplaceText = 0, Insert = 1, Remove = 2 };
  Kind kind = Kind::ReplaceText;
  std::size_t index = 0;
  std::string text;  // ReplaceText
  Block block;       // Insert

  static SpliceEdit replace_text(std::size_t index, std::string text) {
    return SpliceEdit{Kind::ReplaceText, index, std::move(text), {}};
  }
  static SpliceEdit insert(std::size_t index, Block block) { return SpliceEdit{Kind::Insert, index, {}, std::move(block)}; }
  static SpliceEdit remove(std::size_t index) { return SpliceEdit{Kind::Remove, index, {}, {}}; }
  bool operator==(const SpliceEdit&) const = default;
};

// The edit's index was out of range while the document held count blocks.
struct SpliceError {
  std::size_t index = 0;
  std::size_t count = 0;
  bool operator==(const SpliceError&) const = default;
};

// Appends depth tabs, or indent_width * depth spaces.
void push_indentation(std::string& out, bool use_spaces, std::uint8_t indent_width, std::uint64_t depth);

// The marker of a block written fresh in the given style.
Marker render_block_marker(const Block& block, bool use_spaces, std::uint8_t indent_width, bool crlf);

// The marker to write: the block's source marker when its memo says nothing that shows in
// the marker changed, otherwise render_block_marker.
Marker resolve_block_marker(const Block& block, bool use_spaces, std::uint8_t indent_width, bool crlf);

// Applies the edits in order; the first out-of-range edit stops it (earlier edits stay).
std::expected<void, SpliceError> splice_blocks(Document& document, const std::vector<SpliceEdit>& edits);

// The rendering of a table block without its indentation; none for any other block.
std::optional<std::string> table_text(const ParsedBlock& block);

// Whether the text ends with an empty line: LF, and before it (and its CR) another LF.
bool ends_with_blank_line(std::string_view text);

// The text with every CR LF turned into LF (a lone CR stays): for comparing a block's text with what
// rendering it would give, whatever line endings the note uses.
std::string normalize_line_endings(std::string_view text);

// Adds blank lines so that pipe tables neither swallow nor get swallowed by their neighbours.
void separate_tables(Document& document);

}  // namespace tovel::markdown
