/*
 * Checks how leading whitespace is picked for a block so that its depth survives rendering and a
 * fresh parse. Documents are parsed, get new blocks through splice_blocks, and are then handed to
 * the reindent functions. Where a prefix is overwritten by hand after the splice, the reindent
 * step starts from a marker that disagrees with the depth. Results are compared as exact bytes, or
 * parsed again to read kinds and depths back.
 */
#include <gtest/gtest.h>

#include "components/markdown/parse.hpp"
#include "components/markdown/reindent.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"

namespace md = tovel::markdown;

namespace {

md::Block bullet(std::string text, std::uint64_t depth) {
  md::Block b;
  b.kind = md::BlockKind::Bullet;
  b.text = std::move(text);
  b.depth = depth;
  return b;
}

}  // namespace

TEST(Reindent, ColumnsAndCandidates) {
  const md::IndentStyle spaces2{true, 2};
  const md::IndentStyle tabs{false, 2};
  // A task box does not count towards the width: "- [ ] " gives 2 like a plain bullet, while an
  // ordered marker counts its digits, so "12. " gives 4.
  EXPECT_EQ(md::marker_width(md::BlockKind::Task, "- [ ] "), 2u);
  EXPECT_EQ(md::marker_width(md::BlockKind::Bullet, "- "), 2u);
  EXPECT_EQ(md::marker_width(md::BlockKind::Ordered, "12. "), 4u);
  EXPECT_EQ(md::indent_unit(tabs), 4u);
  EXPECT_EQ(md::indent_unit(md::IndentStyle{true, 0}), 1u);
  // With tabs the unit is 4 columns, so 8 becomes two tabs; 6 is no multiple of 4 and is written
  // wholly in spaces.
  EXPECT_EQ(md::indent_for_column(tabs, 8), "\t\t");
  EXPECT_EQ(md::indent_for_column(tabs, 6), "      ");
  EXPECT_EQ(md::indent_for_column(md::IndentStyle{true, 4}, 8), "        ");
  // The preferred column comes first, then the others from 2 up to three past the preferred one,
  // and column 1 last.
  EXPECT_EQ(md::candidate_columns(md::Level{0, 2}, spaces2), (std::vector<std::size_t>{2, 3, 4, 5, 1}));
  EXPECT_EQ(md::candidate_columns(md::Level{0, 2}, tabs), (std::vector<std::size_t>{4, 2, 3, 5, 6, 7, 1}));
  EXPECT_EQ(md::candidate_columns(std::nullopt, tabs), (std::vector<std::size_t>{0}));
  EXPECT_EQ(md::reindent_fence("  ```\n", "\t```py\n"), "\t```\n");
}

TEST(Reindent, NormalizeMovesOnlySplicedBlocksUnderTheirParent) {
  md::Document doc = md::parse_document("- a\n- b\n");
  ASSERT_TRUE(md::splice_blocks(doc, {md::SpliceEdit::insert(1, bullet("child", 1))}));
  doc.blocks[1].prefix = "- ";  // as a writer that ignored the depth would leave it
  doc.blocks[2].block.depth = 1;  // a parsed block keeps its bytes whatever its depth says
  md::normalize_block_indent(doc);
  EXPECT_EQ(md::render_document(doc), "- a\n  - child\n- b\n");

  md::Document projected = md::parse_document("- a\n- b\n");
  projected.blocks[1].block.depth = 1;
  const auto out = md::normalize_projected_indent(projected.blocks, {false, true}, 2, md::IndentStyle{true, 2});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].prefix, "  - ");
  // The span still names the 4 source bytes of "- b\n", although the moved block now renders to 6.
  EXPECT_EQ(out[1].span, projected.blocks[1].span);
}

TEST(Reindent, ResolvePlacesInsertedBlocksAtTheirDepth) {
  // A code block under a tab-indented item, written with no indentation at all.
  md::Document doc = md::parse_document("- a\n\t- b\n");
  md::Block code;
  code.kind = md::BlockKind::Code;
  code.text = "x\n";
  code.depth = 2;
  ASSERT_TRUE(md::splice_blocks(doc, {md::SpliceEdit::insert(2, code)}));
  doc.blocks[2].prefix = "```\n";
  doc.blocks[2].suffix = "```\n";
  // The range is half-open, so [2, 3) covers the code block alone.
  md::resolve_block_depths(doc, 2, 3);
  const std::string out = md::render_document(doc);
  const md::Document back = md::parse_document(out);
  ASSERT_EQ(back.blocks.size(), 3u) << out;
  EXPECT_EQ(back.blocks[2].block.kind, md::BlockKind::Code) << out;
  EXPECT_EQ(back.blocks[2].block.depth, 2u) << out;
  EXPECT_EQ(out.substr(0, 9), "- a\n\t- b\n");

  // An empty range changes nothing; a depth no parse can give stays as written.
  md::Document same = md::parse_document("- a\n   - b\n");
  md::resolve_block_depths(same, 0, 0);
  EXPECT_EQ(md::render_document(same), "- a\n   - b\n");
  md::Document deep = md::parse_document("- a\n");
  ASSERT_TRUE(md::splice_blocks(deep, {md::SpliceEdit::insert(1, bullet("far", 3))}));
  // Taken after the splice, because the splice has already written a prefix of its own.
  const std::string before = md::render_document(deep);
  md::resolve_block_depths(deep, 1, 2);
  EXPECT_EQ(md::render_document(deep), before);
}

TEST(Reindent, ResolveMovesAParentWhenTheChildCannotFit) {
  // The inserted parent sits at column 0 but is asked for depth 1, its child for depth 2.
  md::Document doc = md::parse_document("- top\n");
  ASSERT_TRUE(md::splice_blocks(doc, {md::SpliceEdit::insert(1, bullet("mid", 1)), md::SpliceEdit::insert(2, bullet("leaf", 2))}));
  doc.blocks[1].prefix = "- ";
  doc.blocks[2].prefix = "- ";
  // While "mid" stays at column 0, "leaf" can get no deeper than 1, so both must lie in the range
  // for the parent to move too.
  md::resolve_block_depths(doc, 1, 3);
  const md::Document back = md::parse_document(md::render_document(doc));
  ASSERT_EQ(back.blocks.size(), 3u);
  EXPECT_EQ(back.blocks[1].block.depth, 1u) << md::render_document(doc);
  EXPECT_EQ(back.blocks[2].block.depth, 2u) << md::render_document(doc);
}
