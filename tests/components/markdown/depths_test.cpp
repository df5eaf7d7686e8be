#include <gtest/gtest.h>

#include "components/markdown/depths.hpp"
#include "components/markdown/parse.hpp"

namespace md = tovel::markdown;

namespace {

std::vector<std::uint64_t> depths(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (const auto& b : md::parse_document(text).blocks) out.push_back(b.block.depth);
  return out;
}

}  // namespace

TEST(Depths, ColumnsCountTabsToTheNextStop) {
  EXPECT_EQ(md::indent_columns("  \tx"), 4u);
  EXPECT_EQ(md::indent_columns("\t  x"), 6u);
  EXPECT_EQ(md::indent_columns("x  "), 0u);
}

TEST(Depths, InferIndentStyle) {
  EXPECT_EQ(md::infer_indent_style(" \t", 3), (md::IndentStyle{false, 2}));
  EXPECT_EQ(md::infer_indent_style("    ", 4), (md::IndentStyle{true, 4}));
  EXPECT_EQ(md::infer_indent_style("", 0), (md::IndentStyle{true, 1}));
  EXPECT_FALSE(md::infer_indent_style("      ", 6));
}

TEST(Depths, ListStackAndContextEnds) {
  EXPECT_EQ(depths("- a\n  - b\n- c\n"), (std::vector<std::uint64_t>{0, 1, 0}));
  // A heading at column 1 does not end the list; one at column 0 does.
  EXPECT_EQ(depths("- a\n # h\n  - b\n"), (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(depths("- a\n# h\n  - b\n"), (std::vector<std::uint64_t>{0, 0, 0}));
  // Blank lines and indented paragraph lines keep the list; column-0 text ends it.
  EXPECT_EQ(depths("- a\n\n  - b\n"), (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(depths("- a\n  text\n  - b\n"), (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(depths("- a\ntext\n  - b\n"), (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(Depths, EndsListContext) {
  md::ParsedBlock blank;
  blank.block.kind = md::BlockKind::Raw;
  blank.block.text = " \n";
  EXPECT_FALSE(md::ends_list_context(blank));
  md::ParsedBlock para;
  para.block.text = "x";
  EXPECT_TRUE(md::ends_list_context(para));
  para.block.text = " x";
  EXPECT_FALSE(md::ends_list_context(para));
  md::ParsedBlock heading;
  heading.prefix = " # ";
  heading.block.text = "h";
  EXPECT_FALSE(md::ends_list_context(heading));
}

TEST(Depths, FailedCodeRegionGivesOnlyFallbackStyle) {
  // The unclosed fence in the item (ended by the column-0 line) cannot be code but still
  // tells the style.
  const auto doc = md::parse_document("- a\n    ```\nx\n");
  ASSERT_EQ(doc.blocks.size(), 3u);
  EXPECT_EQ(doc.blocks[1].block.kind, md::BlockKind::Raw);
  EXPECT_EQ(doc.blocks[1].block.depth, 0u);
  EXPECT_EQ(doc.use_spaces, 1);
  EXPECT_EQ(doc.indent_width, 4);
}
