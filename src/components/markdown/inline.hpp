#pragma once
// Inline runs: one block's text as a flat list of runs with their marks, and the block anchor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovel::markdown {

enum class MarkKind : std::uint8_t {
  Strong = 0,
  Em = 1,
  Code = 2,
  Strike = 3,
  Highlight = 4,
  Link = 5,
  Wikilink = 6,
  Tag = 7,
  InlineMath = 8,
  FootnoteRef = 9,
  TaskFields = 10,
};

struct Mark {
  MarkKind kind = MarkKind::Strong;
  std::string href;                   // Link
  std::string target;                 // Wikilink
  std::optional<std::string> anchor;  // Wikilink
  bool embed = false;                 // Wikilink
  std::string name;                   // Tag

  static Mark simple(MarkKind kind) { return Mark{kind, {}, {}, std::nullopt, false, {}}; }
  static Mark link(std::string href) { return Mark{MarkKind::Link, std::move(href), {}, std::nullopt, false, {}}; }
  static Mark wikilink(std::string target, std::optional<std::string> anchor, bool embed) {
    return Mark{MarkKind::Wikilink, {}, std::move(target), std::move(anchor), embed, {}};
  }
  static Mark tag(std::string name) { return Mark{MarkKind::Tag, {}, {}, std::nullopt, false, std::move(name)}; }
  bool operator==(const Mark&) const = default;
};

struct InlineRun {
  std::string text;
  std::vector<Mark> marks;  // outermost first
  bool syntax = false;
  bool conceal = false;
  bool reference = false;
  bool operator==(const InlineRun&) const = default;
};

// One element found by match_inline_at. Positions are byte offsets into the matched text:
// [start, opener_end) is the opening delimiter, [opener_end, content_start) the pre-pipe
// part of a wikilink (empty for the others), [content_start, content_end) the content and
// [content_end, end) the closing delimiter.
struct InlineElement {
  enum class Shape : std::uint8_t { Verbatim, Nested, Wikilink };
  Shape shape = Shape::Verbatim;
  std::size_t start = 0;
  std::size_t opener_end = 0;
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
  Mark mark;
  std::size_t consumed() const { return end - start; }
};

struct BlockAnchor {
  std::size_t position = 0;  // the space before "^"
  std::string id;
  bool operator==(const BlockAnchor&) const = default;
};

std::optional<BlockAnchor> find_block_anchor(std::string_view text);

// (content, anchor text with its leading space) of a text.
std::pair<std::string_view, std::optional<std::string_view>> split_block_anchor(std::string_view text);

std::vector<InlineRun> parse_inline_runs(std::string_view text);

// The walker: appends the runs of text; base is the text's offset in the block (kept for
// callers that map runs back), marks the marks in force, math the inline-math ranges of text.
void build_inline_runs(std::string_view text, std::size_t base, const std::vector<Mark>& marks,
                       const std::vector<std::pair<std::size_t, std::size_t>>& math,
                       std::vector<InlineRun>& out);

std::optional<InlineElement> match_inline_at(std::string_view text, std::size_t pos);

std::vector<std::pair<std::size_t, std::size_t>> inline_math_ranges(std::string_view text);

struct LinkDestination {
  std::string destination;
  std::size_t close = 0;  // position of the closing ")"
  std::optional<std::string> title;
};
std::optional<LinkDestination> parse_link_destination(std::string_view text, std::size_t open);

// (found, position) of the next run of exactly n backticks at or after from.
std::pair<bool, std::size_t> find_closing_backticks(std::string_view text, std::size_t from, std::size_t n);

}  // namespace tovel::markdown
