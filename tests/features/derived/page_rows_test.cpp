/*
 * Feeds short Markdown strings to the parsers and compares the rows they return, with no database
 * involved. block_link_rows and task_columns are tried on single pieces of text first; page_rows
 * is then tried on whole notes, where the kind of block decides whether links and task columns get
 * filled in. Expected rows are compared whole, so a change in a target, display text or anchor
 * shows up as a failure.
 */
#include "features/derived/page_rows.hpp"

#include <gtest/gtest.h>

namespace tovel::derived {
namespace {

TEST(PageRows, LinkRowsOfWikilinksTagsAndEmbeds) {
  // The target is trimmed, lower-cased and cut at the #, while the display text keeps the source
  // spelling. Embedding an image gives no row, but embedding a note counts as a wikilink.
  const auto rows = block_link_rows("[[Some Page#^ab12]] #Work ![[photo.PNG]] ![[Other note]]");
  const std::vector<LinkRow> expected = {
      {"some page", "wikilink", "Some Page#^ab12", "ab12"},
      {"work", "tag", "Work", std::nullopt},
      {"other note", "wikilink", "Other note", std::nullopt},
  };
  EXPECT_EQ(rows, expected);
}

TEST(PageRows, LinkTargetsAreNormalisedAndSectionsCarryNoAnchor) {
  struct Case {
    std::string text;
    std::vector<LinkRow> expected;
  };
  const Case cases[] = {
      {"[[  Project X  ]]", {{"project x", "wikilink", "  Project X  ", std::nullopt}}},
      {"[[Page#Section]]", {{"page", "wikilink", "Page#Section", std::nullopt}}},
      {"[[Page|shown text]]", {{"page", "wikilink", "shown text", std::nullopt}}},
      {"[[#Section]] and [[#^ab12]]", {}},
      {"![[voice.OGG]] ![[clip.vtt]] ![[doc.pdf]]", {{"doc.pdf", "wikilink", "doc.pdf", std::nullopt}}},
      {"[[photo.png]]", {{"photo.png", "wikilink", "photo.png", std::nullopt}}},  // a plain link to media stays
      {"#ÄBC", {{"äbc", "tag", "ÄBC", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(block_link_rows(c.text), c.expected) << c.text;
}

TEST(PageRows, TaskColumnsTakeTheFirstFieldOfEachKind) {
  const TaskColumns done = task_columns("a \xE2\x9C\x85 2024-05-02");
  EXPECT_EQ(done, (TaskColumns{std::nullopt, std::nullopt, "2024-05-02", std::nullopt, std::nullopt, std::nullopt}));

  // The rule text ends where the next field starts. Of the two due dates the first, 2024-01-03,
  // wins, and 90m is stored as 90 minutes.
  const TaskColumns all = task_columns(
      "b \xF0\x9F\x94\x81 every week \xE2\x8F\xB3 2024-01-02 \xF0\x9F\x93\x85 2024-01-03 \xF0\x9F\x93\x85 2024-01-09 "
      "\xE2\x8F\xB1 90m");
  EXPECT_EQ(all.rule, std::optional<std::string>("every week"));
  EXPECT_EQ(all.scheduled, std::optional<std::string>("2024-01-02"));
  EXPECT_EQ(all.due, std::optional<std::string>("2024-01-03"));
  EXPECT_EQ(all.estimate_min, std::optional<std::int64_t>(90));
  EXPECT_EQ(all.done, std::nullopt);

  EXPECT_EQ(task_columns("no fields here"), TaskColumns{});
}

TEST(PageRows, TitleHashAndBlockRowsOfAPage) {
  const PageRows page = page_rows("notes/Plan.md", "# Head ^h1\n- [x] a \xE2\x9C\x85 2024-05-02\n- plain [[X]]\n");
  EXPECT_EQ(page.title, "Plan");
  EXPECT_EQ(page.content_hash.size(), 16u);
  ASSERT_EQ(page.blocks.size(), 3u);
  EXPECT_EQ(page.blocks[0].block_type, "heading");
  EXPECT_EQ(page.blocks[0].heading_level, std::optional<std::int64_t>(1));
  EXPECT_EQ(page.blocks[0].anchor_id, std::optional<std::string>("h1"));
  EXPECT_EQ(page.blocks[1].block_type, "task");
  EXPECT_EQ(page.blocks[1].task_state, std::optional<std::string_view>("done"));
  EXPECT_EQ(page.blocks[1].task.done, std::optional<std::string>("2024-05-02"));
  EXPECT_EQ(page.blocks[2].task_state, std::nullopt);
  EXPECT_EQ(page.blocks[2].task, TaskColumns{});
  ASSERT_EQ(page.blocks[2].links.size(), 1u);
  EXPECT_EQ(page.blocks[2].links[0].target, "x");

  // A name that is nothing but the extension is kept whole, so the title does not come out empty.
  EXPECT_EQ(page_rows(".md", "").title, ".md");
  EXPECT_EQ(page_rows("a/b/c.md", "").title, "c");
  EXPECT_EQ(page_rows("x.md", "").content_hash, "cbf29ce484222325");
}

TEST(PageRows, ParagraphsNeverCarryTaskColumns) {
  const PageRows page = page_rows("p.md", "just text \xE2\x9C\x85 2024-05-02\n");
  ASSERT_EQ(page.blocks.size(), 1u);
  EXPECT_EQ(page.blocks[0].block_type, "paragraph");
  EXPECT_EQ(page.blocks[0].task, TaskColumns{});
  EXPECT_EQ(page.blocks[0].task_state, std::nullopt);
}

TEST(PageRows, NoLinksOutsideProse) {
  const std::string cases[] = {
      "```\n[[Code Link]] #codetag\n```\n",
      "| a | b |\n|---|---|\n| [[Table Link]] | #tabletag |\n",
      "---\ntitle: \"[[Front Link]] #fronttag\"\n---\n",
  };
  for (const auto& text : cases) {
    const PageRows page = page_rows("n.md", text);
    // Without this check a page with no blocks would skip the loop below and pass.
    ASSERT_FALSE(page.blocks.empty()) << text;
    for (const auto& block : page.blocks) {
      EXPECT_TRUE(block.links.empty()) << text;
      // Any type other than code is compared with raw, so exactly these two are accepted.
      EXPECT_EQ(block.block_type, block.block_type == "code" ? "code" : "raw") << text;
    }
  }
}

}  // namespace
}  // namespace tovel::derived
