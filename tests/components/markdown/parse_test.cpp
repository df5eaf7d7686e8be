#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "summary.hpp"

namespace md = tovel::markdown;
using md::testing::describe;
using ::testing::ElementsAre;

namespace {

std::vector<std::string> blocks_of(std::string_view text) {
  const auto doc = md::parse_document(text);
  EXPECT_EQ(md::render_document(doc), text);
  return describe(doc.blocks);
}

}  // namespace

TEST(ParseDocument, EmptyTextAndLineEndingStyle) {
  const auto empty = md::parse_document("");
  EXPECT_TRUE(empty.blocks.empty());
  EXPECT_EQ(empty.use_spaces, 1);
  EXPECT_EQ(empty.indent_width, 2);
  EXPECT_FALSE(empty.crlf);
  EXPECT_TRUE(md::parse_document("a\r\nb\n").crlf);
  EXPECT_FALSE(md::parse_document("a\nb\r\n").crlf);
  EXPECT_FALSE(md::parse_document("a\r").crlf);
}

TEST(ParseDocument, FencedCodeBlocks) {
  const auto doc = md::parse_document("~~~plain notes\nx\n~~~\n");
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(describe(doc.blocks[0]), "code 0 [~~~plain notes\\n|x\\n|~~~\\n]");
  EXPECT_EQ(doc.blocks[0].block.lang, "plain");
  EXPECT_EQ(doc.blocks[0].span, std::make_pair(std::size_t{0}, std::size_t{21}));

  EXPECT_THAT(blocks_of("```\ncode\n```"), ElementsAre("code 0 [```\\n|code\\n|```]"));
  EXPECT_FALSE(md::parse_document("```\ncode\n```\n").blocks[0].block.lang);
  // Inside a list item the fence's indentation stays in prefix and suffix.
  EXPECT_THAT(blocks_of("- a\n  ```js\n  x\n\n  y\n  ```\n"),
              ElementsAre("bullet 0 [- |a|\\n]", "code 1 [  ```js\\n|x\\n\\ny\\n|  ```\\n]"));
  // A content line holding exactly the indentation cannot be written back as code.
  EXPECT_THAT(blocks_of("- a\n  ```\n  \n  ```\n"), ElementsAre("bullet 0 [- |a|\\n]", "raw 0 [|  ```\\n  \\n  ```\\n|]"));
  // Short or decorated closing fences leave the region raw.
  EXPECT_THAT(blocks_of("````\nx\n```\n"), ElementsAre("raw 0 [|````\\nx\\n```\\n|]"));
  EXPECT_THAT(blocks_of("```\nx\n``` y\n"), ElementsAre("raw 0 [|```\\nx\\n``` y\\n|]"));
  // A fence inside a quote is one raw block over the quoted lines.
  EXPECT_THAT(blocks_of("> ```\n> x\n> ```\nafter\n"),
              ElementsAre("raw 0 [|> ```\\n> x\\n> ```\\n|]", "paragraph 0 [|after|\\n]"));
  // An unclosed fence runs to the end of the text.
  EXPECT_THAT(blocks_of("a\n```\nx\n\n"), ElementsAre("paragraph 0 [|a|\\n]", "raw 0 [|```\\nx\\n\\n|]"));
}

TEST(ParseDocument, FenceDepthsFollowTheListStack) {
  EXPECT_THAT(blocks_of("- a\n  - b\n  ```\n  x\n  ```\n    ```\n    y\n    ```\n"),
              ElementsAre("bullet 0 [- |a|\\n]", "bullet 1 [  - |b|\\n]", "code 1 [  ```\\n|x\\n|  ```\\n]",
                          "code 2 [    ```\\n|y\\n|    ```\\n]"));
}

TEST(ParseDocument, RulesAndSetextUnderlines) {
  EXPECT_THAT(blocks_of("***\n- - -\n___"), ElementsAre("rule 0 [***||\\n]", "rule 0 [- - -||\\n]", "rule 0 [___||]"));
  EXPECT_THAT(blocks_of("Title\n---\n"), ElementsAre("paragraph 0 [|Title|\\n]", "paragraph 0 [|---|\\n]"));
  EXPECT_THAT(blocks_of("Title\n===\n"), ElementsAre("paragraph 0 [|Title|\\n]", "paragraph 0 [|===|\\n]"));
  // A rule inside a list item is a region but not a rule line: it stays raw.
  EXPECT_THAT(blocks_of("- ***\n"), ElementsAre("raw 0 [|- ***\\n|]"));
}

TEST(ParseDocument, TablesAtColumnZeroAndIndented) {
  EXPECT_THAT(blocks_of("| a | b |\n|---|:-:|\n| 1 | 2 |\n\nafter\n"),
              ElementsAre("raw 0 [|| a | b |\\n|---|:-:|\\n| 1 | 2 |\\n|]", "raw 0 [|\\n|]",
                          "paragraph 0 [|after|\\n]"));
  EXPECT_THAT(blocks_of("- item\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n"),
              ElementsAre("bullet 0 [- |item|\\n]", "raw 1 [  || a | b |\\n|---|---|\\n| 1 | 2 |\\n|]"));
  // The delimiter row makes the paragraph's last line a header; a line after the table is a row.
  EXPECT_THAT(blocks_of("text\n| a |\n|---|\n"),
              ElementsAre("paragraph 0 [|text|\\n]", "raw 0 [|| a |\\n|---|\\n|]"));
  EXPECT_THAT(blocks_of("| a | b |\n|---|\n"),
              ElementsAre("paragraph 0 [|| a | b ||\\n]", "paragraph 0 [||---||\\n]"));
  EXPECT_THAT(blocks_of("| a |\n|---|\nrow\n"), ElementsAre("raw 0 [|| a |\\n|---|\\nrow\\n|]"));
}

TEST(ParseDocument, DisplayMathOnLinesOfItsOwn) {
  EXPECT_THAT(blocks_of("$$\nx = 1\n$$\n"), ElementsAre("raw 0 [|$$\\nx = 1\\n$$\\n|]"));
  EXPECT_THAT(blocks_of("$$x$$ ^abc\n"), ElementsAre("raw 0 [|$$x$$ ^abc\\n|]"));
  EXPECT_THAT(blocks_of("see $$x$$\n"), ElementsAre("paragraph 0 [|see $$x$$|\\n]"));
  EXPECT_THAT(blocks_of("$$x$$ and\n"), ElementsAre("paragraph 0 [|$$x$$ and|\\n]"));
  // Dollars inside a code span are not math.
  EXPECT_THAT(blocks_of("`$$x$$`\n"), ElementsAre("paragraph 0 [|`$$x$$`|\\n]"));
}

TEST(ParseDocument, FrontMatterFootnotesAndHtml) {
  EXPECT_THAT(blocks_of("---\ntitle: x\n---\nText\n"),
              ElementsAre("raw 0 [|---\\ntitle: x\\n---\\n|]", "paragraph 0 [|Text|\\n]"));
  EXPECT_THAT(blocks_of("[^1]: text\n    more\n\nafter\n"),
              ElementsAre("raw 0 [|[^1]: text\\n    more\\n|]", "raw 0 [|\\n|]", "paragraph 0 [|after|\\n]"));
  EXPECT_THAT(blocks_of("<div>\n*x*\n</div>\n\nafter\n"),
              ElementsAre("raw 0 [|<div>\\n*x*\\n</div>\\n|]", "raw 0 [|\\n|]", "paragraph 0 [|after|\\n]"));
  EXPECT_THAT(blocks_of("<!-- a\nb -->\nc\n"), ElementsAre("raw 0 [|<!-- a\\nb -->\\n|]", "paragraph 0 [|c|\\n]"));
  // A code block inside a footnote definition merges with it into one region.
  EXPECT_THAT(blocks_of("[^n]: a\n\n    ```\n    x\n    ```\nb\n"),
              ElementsAre("raw 0 [|[^n]: a\\n\\n    ```\\n    x\\n    ```\\n|]", "paragraph 0 [|b|\\n]"));
  // Adjacent regions stay two blocks.
  EXPECT_THAT(blocks_of("```\na\n```\n```\nb\n```\n"),
              ElementsAre("code 0 [```\\n|a\\n|```\\n]", "code 0 [```\\n|b\\n|```\\n]"));
}

TEST(ParseDocument, IndentedCodeIsRawAndHeadingsStayAtx) {
  EXPECT_THAT(blocks_of("    code\n    more\n\npara\n"),
              ElementsAre("raw 0 [|    code\\n    more\\n|]", "raw 0 [|\\n|]", "paragraph 0 [|para|\\n]"));
  // An indented line right under a paragraph line continues it: no code.
  EXPECT_THAT(blocks_of("para\n    more\n"), ElementsAre("paragraph 0 [|para|\\n]", "paragraph 0 [|    more|\\n]"));
  EXPECT_THAT(blocks_of("# Title\n- [x] done ^ab1\n"),
              ElementsAre("heading 0 [# |Title|\\n]", "task 0 [- [x] |done ^ab1|\\n]"));
}

TEST(ParseDocument, IndentationStyleAndDepths) {
  const auto spaces = md::parse_document("- a\n  - b\n    - c\n");
  EXPECT_EQ(spaces.use_spaces, 1);
  EXPECT_EQ(spaces.indent_width, 2);
  EXPECT_THAT(describe(spaces.blocks), ElementsAre("bullet 0 [- |a|\\n]", "bullet 1 [  - |b|\\n]", "bullet 2 [    - |c|\\n]"));
  const auto tabs = md::parse_document("- a\n\t- b\n");
  EXPECT_EQ(tabs.use_spaces, 0);
  EXPECT_EQ(tabs.blocks[1].block.depth, 1u);
  const auto wide = md::parse_document("- a\n       - b\n");
  EXPECT_EQ(wide.use_spaces, 1);
  EXPECT_EQ(wide.indent_width, 2);
  const auto four = md::parse_document("1. a\n    1. b\n");
  EXPECT_EQ(four.indent_width, 4);
}
