/*
 * Writes pages into a fixture database with index_page, takes them out with unindex_page or
 * delete_view_state_of, and reads the tables back with plain SQL. Each page spreads over pages,
 * blocks, links and the full-text table, so the tests check that these change together. The
 * full-text table is checked both by searching for words and by its own integrity check.
 */
#include "features/derived/page_writer.hpp"

#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::count_of;
using testing::fts_hits;
using testing::IndexFixture;
using testing::Row;
using testing::rows_of;

// Rowid order stands for the order of insertion here, which lets the tests compare links in the
// order they occur in the text.
constexpr std::string_view kLinks = "SELECT target, kind, display, anchor FROM links ORDER BY rowid";

TEST(PageWriter, WritesExactlyTheLinkRowsOfProse) {
  IndexFixture f;
  ASSERT_TRUE(index_page(f.conn, "a.md", "- [[Some Page#^ab12]] #Work ![[photo.PNG]] ![[Other note]]\n"));
  const std::vector<Row> expected = {
      {"some page", "wikilink", "Some Page#^ab12", "ab12"},
      {"work", "tag", "Work", std::nullopt},
      {"other note", "wikilink", "Other note", std::nullopt},
  };
  EXPECT_EQ(rows_of(f.conn, kLinks, 4), expected);
  // Every link row points at the one block that holds it.
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM links JOIN blocks ON blocks.id = links.source_block_id"), 3);

  const std::string no_links[] = {
      "```\n[[Code]] #code\n```\n",
      "| a | b |\n|---|---|\n| [[Table]] | #table |\n",
      "---\ntitle: \"[[Front]] #front\"\n---\n",
      "<div>\n[[Raw]] #raw\n</div>\n",
  };
  for (const auto& text : no_links) {
    // Each pass replaces b.md, so the count of 3 below consists of the links of a.md alone.
    ASSERT_TRUE(index_page(f.conn, "b.md", text));
    EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM links"), 3) << text;
    // Shows that the text did reach the blocks table; otherwise the unchanged link count would
    // prove nothing.
    EXPECT_GE(count_of(f.conn, "SELECT count(*) FROM blocks WHERE page_id = (SELECT id FROM pages WHERE rel_path = 'b.md')"),
              1)
        << text;
  }
  // The raw block is still searchable.
  EXPECT_EQ(fts_hits(f.conn, "raw"), 1);
}

TEST(PageWriter, ReindexReplacesEveryRowOfThePage) {
  IndexFixture f;
  ASSERT_TRUE(index_page(f.conn, "n.md", "- alpha [[Target]] #tag\n- beta\n"));
  ASSERT_TRUE(index_page(f.conn, "other.md", "- alpha elsewhere\n"));
  ASSERT_TRUE(index_page(f.conn, "n.md", "- gamma\n"));

  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages WHERE rel_path = 'n.md'"), 1);
  // One block from the new n.md and one from other.md; the two old blocks of n.md are gone.
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM blocks"), 2);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM links"), 0);
  EXPECT_EQ(fts_hits(f.conn, "beta"), 0);
  EXPECT_EQ(fts_hits(f.conn, "alpha"), 1);
  EXPECT_EQ(fts_hits(f.conn, "gamma"), 1);
  // With the value 1, FTS5 also compares the index with the content table where that is external,
  // and the statement fails on a mismatch. Searches alone could miss a leftover entry.
  EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
}

TEST(PageWriter, ColumnValuesOfOnePage) {
  IndexFixture f;
  ASSERT_TRUE(index_page(f.conn, "notes/Plan.md",
                         "# Plan ^top\n- [x] a \xE2\x9C\x85 2024-05-02\n  - [ ] b \xE2\x8F\xB3 x\n"
                         "- [/] c \xF0\x9F\x94\x81 every day \xE2\x8F\xB1 45m\n- note \xE2\x9C\x85 2024-05-02\n"));
  EXPECT_EQ(rows_of(f.conn, "SELECT title, length(content_hash) FROM pages", 2), (std::vector<Row>{{"Plan", "16"}}));
  const auto blocks = rows_of(f.conn,
                              "SELECT seq, depth, block_type, anchor_id, task_state, heading_level, task_scheduled, "
                              "task_due, task_done, task_cancelled, task_rule, task_estimate_min FROM blocks ORDER BY seq",
                              12);
  // An empty optional stands for SQL NULL in the expected rows.
  const std::optional<std::string> n;
  // seq counts through the page from 0 whatever the nesting, while depth is 1 for the indented
  // task. The last item has a date but no checkbox, so it is a bullet and its task columns stay
  // NULL.
  const std::vector<Row> expected = {
      {"0", "0", "heading", "top", n, "1", n, n, n, n, n, n},
      {"1", "0", "task", n, "done", n, n, n, "2024-05-02", n, n, n},
      {"2", "1", "task", n, "todo", n, n, n, n, n, n, n},  // a field run that does not parse
      {"3", "0", "task", n, "now", n, n, n, n, n, "every day", "45"},
      {"4", "0", "bullet", n, n, n, n, n, n, n, n, n},
  };
  EXPECT_EQ(blocks, expected);
}

TEST(PageWriter, EmptyTextHashesToTheOffsetBasis) {
  IndexFixture f;
  ASSERT_TRUE(index_page(f.conn, "empty.md", ""));
  EXPECT_EQ(rows_of(f.conn, "SELECT content_hash FROM pages"), (std::vector<Row>{{"cbf29ce484222325"}}));
}

TEST(PageWriter, UnindexRemovesEverythingAndIgnoresUnknownPaths) {
  IndexFixture f;
  ASSERT_TRUE(index_page(f.conn, "a.md", "- one [[X]]\n- two #t\n"));
  ASSERT_TRUE(index_page(f.conn, "b.md", "- three\n"));
  // total_changes counts the rows changed on this connection, so an equal count after the call
  // shows that an unknown path touches no row.
  const auto before = f.conn.total_changes();
  ASSERT_TRUE(unindex_page(f.conn, "never.md"));
  EXPECT_EQ(f.conn.total_changes(), before);

  ASSERT_TRUE(unindex_page(f.conn, "a.md"));
  EXPECT_EQ(rows_of(f.conn, "SELECT rel_path FROM pages"), (std::vector<Row>{{"b.md"}}));
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM blocks"), 1);
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM links"), 0);
  EXPECT_EQ(fts_hits(f.conn, "one"), 0);
  EXPECT_EQ(fts_hits(f.conn, "three"), 1);
  EXPECT_TRUE(f.conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));
}

TEST(PageWriter, ForgettingAPageDropsItsViewState) {
  IndexFixture f;
  ASSERT_TRUE(index_page(f.conn, "a.md", "- one\n"));
  // The row for b.md has no indexed page behind it; it is there to show that the deletion goes by
  // path.
  ASSERT_TRUE(f.conn.exec("INSERT INTO view_state (path, block_key) VALUES ('a.md', 'k1'), ('b.md', 'k2')"));
  // This one call removes the page's index rows as well as its view state, as the two checks below
  // show.
  ASSERT_TRUE(delete_view_state_of(f.conn, "a.md"));
  EXPECT_EQ(count_of(f.conn, "SELECT count(*) FROM pages"), 0);
  EXPECT_EQ(rows_of(f.conn, "SELECT path FROM view_state"), (std::vector<Row>{{"b.md"}}));
}

}  // namespace
}  // namespace tovel::derived
