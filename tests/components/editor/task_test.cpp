/*
 * Exercises the text-level page edits behind tasks: replacing and inserting blocks by index,
 * setting a title heading, and moving a repeating task on. The block functions take a page and
 * return a new text or an error, while rewrite_task_fields changes its string in place. A repeat
 * takes two steps: next_task_occurrence works out the dates, and a TaskAdvance carries a rule and
 * dates to the rewrite.
 */
#include <gtest/gtest.h>

#include "components/editor/task.hpp"

namespace ed = tovel::editor;
namespace md = tovel::markdown;
namespace dt = tovel::dates;

namespace {

md::Block block(md::BlockKind kind, std::string text) {
  md::Block b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}

// Dereferences the parse result unchecked, so it may only be given valid ISO dates.
dt::CivilDate date(const char* iso) { return *dt::parse_iso_date(iso); }

}  // namespace

TEST(EditorTasks, ReplaceAndInsertBlocks) {
  const std::string page = "- a\n- b\n";
  auto r = ed::replace_block_in_text(page, 2, block(md::BlockKind::Bullet, "x"));
  ASSERT_FALSE(r);
  // Indexes start at 0, so 2 is the first one outside a page of two blocks; the error carries both
  // the index and the count.
  EXPECT_EQ(std::get<ed::BlockIndexError>(r.error()), (ed::BlockIndexError{2, 2}));
  EXPECT_EQ(ed::replace_block_in_text(page, 1, block(md::BlockKind::Bullet, "b")), page);
  EXPECT_EQ(ed::replace_block_in_text(page, 0, block(md::BlockKind::Bullet, "A")), "- A\n- b\n");
  EXPECT_EQ(ed::insert_blocks_after(page, 1, {block(md::BlockKind::Bullet, "c")}), "- a\n- b\n- c\n");
  EXPECT_EQ(ed::insert_blocks_after(page, 0, {block(md::BlockKind::Paragraph, "p"), block(md::BlockKind::Bullet, "q")}),
            "- a\np\n- q\n- b\n");
  // An empty page has no block 0 to insert after, so this is an error too, not an append.
  EXPECT_FALSE(ed::insert_blocks_after("", 0, {block(md::BlockKind::Bullet, "c")}));
}

TEST(EditorTasks, TitleHeading) {
  // The heading goes after the front matter, and outliner mode adds an empty bullet where other
  // pages get an empty line.
  EXPECT_EQ(ed::set_title_heading("---\nmode: outliner\n---\n", "Title"), "---\nmode: outliner\n---\n# Title\n- \n");
  EXPECT_EQ(ed::set_title_heading("", "Title"), "# Title\n\n");
  EXPECT_EQ(ed::set_title_heading("text\n", "# Odd"), "text\n# # Odd\n\n");
  // A title with a line break would spill into a second line, so the page comes back unchanged.
  EXPECT_EQ(ed::set_title_heading("text", "a\nb"), "text");
}

TEST(EditorTasks, NextOccurrenceAndFieldRewrite) {
  const auto next = ed::next_task_occurrence("x 🔁 every week 📅 2024-05-06", date("2024-05-06"), false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->due, date("2024-05-13"));
  EXPECT_FALSE(next->scheduled);
  EXPECT_FALSE(ed::next_task_occurrence("x 📅 2024-05-06", date("2024-05-06"), false));
  // The second space before the date is enough to end the match, so there is no next occurrence.
  EXPECT_FALSE(ed::next_task_occurrence("x 🔁 every week  📅 2024-05-06", date("2024-05-06"), false));
  EXPECT_FALSE(ed::next_task_occurrence("x 🔁 every blue moon 📅 2024-05-06", date("2024-05-06"), false));

  std::string t = "x 🔁 every week 📅 2024-05-06";
  ed::rewrite_task_fields(t, ed::TaskAdvance{"every week", std::nullopt, date("2024-05-13")});
  EXPECT_EQ(t, "x 🔁 every week 📅 2024-05-13");
  t = "x 🔁 every week 📅 2024-05-06";
  ed::rewrite_task_fields(t, ed::TaskAdvance{"every week", date("2024-05-10"), std::nullopt});
  // A date absent from the advance leaves its field alone, and a scheduled date the task lacked is
  // added before the due date.
  EXPECT_EQ(t, "x 🔁 every week ⏳ 2024-05-10 📅 2024-05-06");
  t = "x 🔁 every 2 weeks for 3 times 📅 2024-05-06 ^a1";
  // The rule text is replaced as well, here with its count down from 3 to 2, and the trailing
  // block id must stay last.
  ed::rewrite_task_fields(t, ed::TaskAdvance{"every 2 weeks for 2 times", std::nullopt, date("2024-05-20")});
  EXPECT_EQ(t, "x 🔁 every 2 weeks for 2 times 📅 2024-05-20 ^a1");
}
