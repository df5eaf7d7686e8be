/*
 * Checks pipe table parsing from the smallest piece up: one delimiter cell, the yes or no answer
 * for a whole text, the structure of a parsed table, and the splitting of a single row. Expected
 * positions are byte offsets into the source and ranges are half-open, so a cell's text is the
 * slice from its start up to its end.
 */
#include <gtest/gtest.h>

#include "components/markdown/table.hpp"

namespace md = tovel::markdown;

namespace {

// The offsets count from the start of the whole table text, not of the row, so text must be the
// string that was parsed.
std::vector<std::string> cell_texts(std::string_view text, const md::TableRow& row) {
  std::vector<std::string> out;
  for (const auto& c : row.cells) out.emplace_back(text.substr(c.content_start, c.content_end - c.content_start));
  return out;
}

}  // namespace

TEST(PipeTables, AlignmentCells) {
  using A = md::Alignment;
  EXPECT_EQ(md::parse_alignment_cell("---"), A::None);
  EXPECT_EQ(md::parse_alignment_cell(":--"), A::Left);
  EXPECT_EQ(md::parse_alignment_cell("--:"), A::Right);
  EXPECT_EQ(md::parse_alignment_cell(":-:"), A::Center);
  for (const char* bad : {"- -", ":", "", "::", "-x-", " - "}) EXPECT_FALSE(md::parse_alignment_cell(bad)) << bad;
}

TEST(PipeTables, WhatIsATable) {
  EXPECT_TRUE(md::is_table_text("a | b\n--|--\n"));
  EXPECT_TRUE(md::is_table_text("| a |\n|---|"));
  EXPECT_FALSE(md::is_table_text("| a |"));
  // A blank line ends the table, so text that goes on after it is not one table.
  EXPECT_FALSE(md::is_table_text("| a |\n|---|\n\n| b |\n"));
  EXPECT_FALSE(md::is_table_text("a\n---\n"));        // no pipe in the delimiter row
  EXPECT_FALSE(md::is_table_text("| a |\n| - - |\n"));  // invalid delimiter cell
  EXPECT_FALSE(md::is_table_text("| a | b |\n|---|\n"));  // cell counts differ
  EXPECT_FALSE(md::is_table_text("|a|\n|:|\n"));
}

TEST(PipeTables, StructureCellsAndSyntaxRanges) {
  const std::string text = "| a | b |\r\n|:-:|--:|\r\nx | `|` | \\| y\n";
  const auto t = md::parse_table(text);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(t->alignments, (std::vector<md::Alignment>{md::Alignment::Center, md::Alignment::Right}));
  EXPECT_EQ(t->rows[0].kind, md::TableRow::Kind::Header);
  EXPECT_EQ(t->rows[1].kind, md::TableRow::Kind::Delimiter);
  EXPECT_EQ(cell_texts(text, t->rows[0]), (std::vector<std::string>{"a", "b"}));
  // Body rows keep their own cell count; code spans and escaped pipes do not split.
  EXPECT_EQ(cell_texts(text, t->rows[2]), (std::vector<std::string>{"x", "`|`", "\\| y"}));
  EXPECT_TRUE(t->rows[1].cells[0].runs.empty());
  // The header's syntax: leading pipe, inner pipe, trailing pipe, CR LF.
  EXPECT_EQ(t->syntax_ranges[0], std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(t->syntax_ranges[1], std::make_pair(std::size_t{4}, std::size_t{5}));
  EXPECT_EQ(t->syntax_ranges[2], std::make_pair(std::size_t{8}, std::size_t{9}));
  EXPECT_EQ(t->syntax_ranges[3], std::make_pair(std::size_t{9}, std::size_t{11}));
  // The escaped pipe's backslash comes back as a concealed syntax run.
  const auto& runs = t->rows[2].cells[2].runs;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].text, "\\");
  EXPECT_TRUE(runs[0].syntax && runs[0].conceal);
  EXPECT_EQ(runs[1].text, "| y");
  const auto& code = t->rows[2].cells[1].runs;
  // The cell is one code span: a run for the backtick on either side and the pipe between them.
  ASSERT_EQ(code.size(), 3u);
  EXPECT_EQ(code[1].text, "|");
}

TEST(PipeTables, RowSplitting) {
  const std::string line = "a | b";
  const auto row = md::split_table_row(line, 0, line.size(), 0);
  ASSERT_EQ(row.cells.size(), 2u);
  // In "a | b" the first segment is bytes 0 to 2 and keeps the space before the pipe, while the
  // second cell's content skips the space at 3.
  EXPECT_EQ(row.cells[0].segment_end, 2u);
  EXPECT_EQ(row.cells[1].content_start, 4u);
  const std::string single = " |x";
  const auto lead = md::split_table_row(single, 0, single.size(), 0);
  // A pipe after leading blanks opens the row and makes no empty cell before it.
  ASSERT_EQ(lead.cells.size(), 1u);
  EXPECT_EQ(lead.cells[0].content_start, 2u);
}
