/*
 * Checks the scanner that turns each line of a range into one block, splitting it into prefix,
 * text and line ending. A table of single lines fixes what is recognised as which kind. The other
 * tests look at the recorded states, numbers and levels, at the byte spans over several lines, and
 * at the small marker helpers on their own.
 */
#include <gtest/gtest.h>

#include "components/markdown/lines.hpp"
#include "summary.hpp"

namespace md = tovel::markdown;
using md::testing::describe;

namespace {

// Scans the line as a whole range and expects one block. If nothing came out, a default block is
// returned, so the case fails in its comparison and does not read past the vector.
md::ParsedBlock scan_one(std::string_view line) {
  std::vector<md::ParsedBlock> out;
  md::scan_block_lines(line, 0, line.size(), out);
  EXPECT_EQ(out.size(), 1u) << line;
  return out.empty() ? md::ParsedBlock{} : out[0];
}

}  // namespace

TEST(LineScanner, RecognisesEachLineKind) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // The expected strings give kind and depth, then prefix, text and line ending between bars. A
  // marker counts only with whitespace after it, so "- [ ]" is a bullet whose text is the box.
  // Ordered numbers may have nine digits but not ten. A blank line is raw and keeps its line
  // ending in the text.
  const Case cases[] = {
      {"#", "paragraph 0 [|#|]"},
      {"#x", "paragraph 0 [|#x|]"},
      {"# ", "heading 0 [# ||]"},
      {"####### x", "paragraph 0 [|####### x|]"},
      {"#\tx", "heading 0 [#\\t|x|]"},
      {"      # x", "heading 0 [      # |x|]"},
      {"-", "paragraph 0 [|-|]"},
      {"- ", "bullet 0 [- ||]"},
      {"-x", "paragraph 0 [|-x|]"},
      {"+x", "paragraph 0 [|+x|]"},
      {"+ x", "bullet 0 [+ |x|]"},
      {"- [ ] a", "task 0 [- [ ] |a|]"},
      {"- [ ]", "bullet 0 [- |[ ]|]"},
      {"- [ ]a", "bullet 0 [- |[ ]a|]"},
      {"- [?] a", "bullet 0 [- |[?] a|]"},
      {"1. a", "ordered 0 [1. |a|]"},
      {"1) a", "ordered 0 [1) |a|]"},
      {"123456789. a", "ordered 0 [123456789. |a|]"},
      {"1234567890. a", "paragraph 0 [|1234567890. a|]"},
      {"1.a", "paragraph 0 [|1.a|]"},
      {"1.", "paragraph 0 [|1.|]"},
      {"1. ", "ordered 0 [1. ||]"},
      {"12345", "paragraph 0 [|12345|]"},
      {"  \t \n", "raw 0 [|  \\t \\n|]"},
      {"> > quote", "quote 0 [> > |quote|]"},
      {"  > x", "quote 0 [  > |x|]"},
      {"> - x", "quote 0 [> |- x|]"},
      {">x", "paragraph 0 [|>x|]"},
      {"  indented text\r\n", "paragraph 0 [|  indented text|\\r\\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(scan_one(c.line)), c.expected) << c.line;
}

TEST(LineScanner, RecordsStatesOrdinalsAndWhatItemsOpenWith) {
  EXPECT_EQ(scan_one("- [X] a").block.task_state, md::TaskState(md::TaskState::Done));
  EXPECT_EQ(scan_one("- [/] a").block.task_state, md::TaskState(md::TaskState::Now));
  EXPECT_EQ(scan_one("- [-] a").block.task_state, md::TaskState(md::TaskState::Cancelled));
  EXPECT_EQ(scan_one("* [ ] a").block.task_state, md::TaskState(md::TaskState::Todo));
  EXPECT_EQ(scan_one("007. a").block.ordinal, 7u);
  EXPECT_EQ(scan_one("123456789) a").block.ordinal, 123456789u);
  EXPECT_FALSE(scan_one("- a").block.ordinal);

  // A list item also records the heading or quote marker that its text opens with. This does not
  // carry over to other kinds: a heading ignores a quote marker in its text, and a quote ignores a
  // heading.
  const auto heading_item = scan_one("- ## Title").block;
  EXPECT_EQ(heading_item.heading_level, 2);
  EXPECT_FALSE(heading_item.quote_depth);
  const auto quote_item = scan_one("- > x").block;
  EXPECT_EQ(quote_item.quote_depth, 1);
  const auto empty_bullet = scan_one("- ").block;
  EXPECT_FALSE(empty_bullet.heading_level);
  EXPECT_FALSE(empty_bullet.quote_depth);
  const auto heading = scan_one("### > x").block;
  EXPECT_EQ(heading.heading_level, 3);
  EXPECT_FALSE(heading.quote_depth);
  EXPECT_EQ(scan_one("> > x").block.quote_depth, 2);
  EXPECT_FALSE(scan_one("> # x").block.heading_level);
}

TEST(LineScanner, SpansAndLineEndingsCoverEveryByte) {
  const std::string text = "a\r\n- b\n\n# c";
  std::vector<md::ParsedBlock> out;
  md::scan_block_lines(text, 0, text.size(), out);
  ASSERT_EQ(out.size(), 4u);
  // Spans are half-open and include the line ending: "a" with its two ending bytes is 0 to 3, and
  // the last line is 8 to 11.
  EXPECT_EQ(out[0].span, std::make_pair(std::size_t{0}, std::size_t{3}));
  EXPECT_EQ(out[0].suffix, "\r\n");
  EXPECT_EQ(out[2].block.text, "\n");
  // The newline of a blank line is its text, so repeating it in the suffix would write it twice.
  EXPECT_EQ(out[2].suffix, "");
  EXPECT_EQ(out[3].suffix, "");
  EXPECT_EQ(out[3].span, std::make_pair(std::size_t{8}, std::size_t{11}));
  std::vector<md::ParsedBlock> none;
  md::scan_block_lines(text, 3, 3, none);
  EXPECT_TRUE(none.empty());
}

TEST(LineScanner, QuoteMarkerRules) {
  using R = std::optional<std::pair<std::uint8_t, std::size_t>>;
  // The pair holds the depth and the number of bytes taken, including the space after the last
  // marker: "> > x" gives depth 2 and 4 bytes.
  EXPECT_EQ(md::quote_marker("> x"), R({1, 2}));
  EXPECT_EQ(md::quote_marker(">> x"), R({2, 3}));
  EXPECT_EQ(md::quote_marker("> > x"), R({2, 4}));
  EXPECT_EQ(md::quote_marker("> "), R({1, 2}));
  for (const char* none : {">", ">x", ">>x", "> >x", "", "x"}) EXPECT_FALSE(md::quote_marker(none)) << none;
  // The depth is held in eight bits, so 300 markers must stop at 255 and not wrap round to 44.
  EXPECT_EQ(md::quote_marker(std::string(300, '>') + " x")->first, 255);
}

TEST(LineScanner, AtxLevelAndTaskBox) {
  EXPECT_EQ(md::atx_heading_level("###### x"), 6);
  EXPECT_FALSE(md::atx_heading_level("###"));
  EXPECT_FALSE(md::task_box("[ ]"));
  EXPECT_FALSE(md::task_box("[x]x"));
  // The length covers the three bytes of the box and the one whitespace character after it, which
  // may be a tab.
  EXPECT_EQ(md::task_box("[x]\tz"), std::make_pair(md::TaskState(md::TaskState::Done), std::size_t{4}));
}
