// The revision diff: lines, the edit script, hunks, word emphasis and the bounds.
#include <gtest/gtest.h>

#include "features/history/commands/read.hpp"
#include "features/history/diff.hpp"

namespace tovel::history {
namespace {

// A compact picture of hunks: one string per line, "<kind> <old>/<new> <runs>", runs as
// text with emphasised runs in brackets.
std::vector<std::string> picture(const std::vector<DiffHunk>& hunks) {
  // Lines of all hunks go into one flat list, so hunk boundaries show just through the kind. Tests
  // that care about the number of hunks check it separately.
  std::vector<std::string> out;
  for (const auto& h : hunks) {
    for (const auto& l : h.lines) {
      std::string s = std::string(hunk_kind_label(h.kind)) + " " +
                      (l.old_line ? std::to_string(*l.old_line) : "-") + "/" +
                      (l.new_line ? std::to_string(*l.new_line) : "-") + " ";
      for (const auto& r : l.runs) s += r.emphasis ? "[" + r.text + "]" : r.text;
      out.push_back(s);
    }
  }
  return out;
}

// A newline ends a line rather than separating two, so "a" with and without one gives the same
// single line, while a second newline adds an empty line. A carriage return stays part of its
// line.
TEST(HistoryDiff, SplitsLinesAndWords) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    V lines;
  } cases[] = {{"", {}},           {"a", {"a"}},          {"a\n", {"a"}},     {"a\n\n", {"a", ""}},
               {"\n", {""}},       {"a\r\nb", {"a\r", "b"}}, {"a\nb\n", {"a", "b"}}};
  for (const auto& c : cases) EXPECT_EQ(split_diff_lines(c.text), c.lines) << c.text;
  // Whitespace stays attached to the word before it, and leading whitespace is a piece of its own,
  // so joining the pieces restores the text. The vertical tab is treated as a word character.
  EXPECT_EQ(split_words("  the quick\tfox \x0b x"), (V{"  ", "the ", "quick\t", "fox ", "\x0b ", "x"}));
  EXPECT_EQ(split_words(""), V{});
}

TEST(HistoryDiff, ExamplesGiveTheirHunks) {
  using P = std::vector<std::string>;
  // A missing final newline makes no difference, but a changed line ending does, because the
  // carriage return belongs to the line. Words are emphasised when one line replaces one line;
  // where two lines become three, the runs stay plain.
  const struct {
    std::string_view old_text;
    std::string_view new_text;
    P hunks;
  } cases[] = {
      {"a\nb\n", "a\nb\n", {}},
      {"a\nb\n", "a\nb", {}},
      {"", "x\n", {"added -/1 x"}},
      {"x\n", "", {"removed 1/- x"}},
      {"a\r\n", "a\n", {"removed 1/- [a\r]", "added -/1 [a]"}},
      {"a\nb\n", "b\na\n", {"removed 1/- a", "context 2/1 b", "added -/2 a"}},
      {"the quick fox", "the slow fox", {"removed 1/- the [quick ]fox", "added -/1 the [slow ]fox"}},
      {"k\nx\ny\nk\n", "k\np\nq\nr\nk\n", {"context 1/1 k", "removed 2/- x", "removed 3/- y", "added -/2 p",
                                           "added -/3 q", "added -/4 r", "context 4/5 k"}},
      {"a\nb\nc\n", "a\nc\n", {"context 1/1 a", "removed 2/- b", "context 3/2 c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(picture(diff_revisions(c.old_text, c.new_text)), c.hunks) << c.old_text;
}

// Identical means equal line by line, so the texts may still differ in a final newline. The new
// text then comes back as context for display, whereas diff_revisions gives no hunks for such a
// pair.
TEST(HistoryDiff, IdenticalListsTheNewTextOnce) {
  auto same = diff_or_identical("a\nb\n", "a\nb");
  EXPECT_TRUE(same.identical);
  EXPECT_EQ(picture(same.hunks), (std::vector<std::string>{"context 1/1 a", "context 2/2 b"}));
  auto empty = diff_or_identical("", "");
  EXPECT_TRUE(empty.identical);
  EXPECT_TRUE(empty.hunks.empty());
  auto changed = diff_or_identical("a", "b");
  EXPECT_FALSE(changed.identical);
  EXPECT_EQ(changed.hunks.size(), 2u);
}

// The line number of the side a line does not belong to is written as null, not left out.
TEST(HistoryDiff, HunkJsonForm) {
  EXPECT_EQ(diff_hunks_json(diff_revisions("the quick fox", "the slow fox")), Json::parse(R"([
    {"kind":"removed","lines":[{"old_line":1,"new_line":null,"runs":[
      {"text":"the ","emphasis":false},{"text":"quick ","emphasis":true},{"text":"fox","emphasis":false}]}]},
    {"kind":"added","lines":[{"old_line":null,"new_line":1,"runs":[
      {"text":"the ","emphasis":false},{"text":"slow ","emphasis":true},{"text":"fox","emphasis":false}]}]}])"));
}

// Gives distinct lines such as o0, o1 and o2. With different prefixes the two sides share no line.
std::string numbered(std::string_view prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

TEST(HistoryDiff, MiddleOverTheBoundIsAWholeReplacement) {
  // 2,000 × 1,000 cells: diffed line by line, the shared first and last lines as context.
  auto within = diff_revisions("first\n" + numbered("o", 2000) + "last\n", "first\n" + numbered("n", 1000) + "last\n");
  // The hunks are the shared first line, 2,000 removed lines, 1,000 added lines and the shared
  // last line. The product of 2,000,000 cells is still accepted.
  ASSERT_EQ(within.size(), 4u);
  EXPECT_EQ(within[0].kind, HunkKind::Context);
  EXPECT_EQ(within[1].lines.size(), 2000u);
  EXPECT_EQ(within[3].kind, HunkKind::Context);

  // 2,001 × 1,000: one removed hunk of every old line, one added hunk of every new line.
  auto over = diff_revisions("first\n" + numbered("o", 2001) + "last\n", "first\n" + numbered("n", 1000) + "last\n");
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].kind, HunkKind::Removed);
  // Past the bound the shared lines are no longer kept as context, so the first and last line are
  // counted as removed and added too: 2,001 + 2 = 2,003 and 1,000 + 2 = 1,002.
  EXPECT_EQ(over[0].lines.size(), 2003u);
  EXPECT_EQ(over[0].lines.front().runs[0].text, "first");
  EXPECT_EQ(over[0].lines.back().old_line, 2003u);
  EXPECT_EQ(over[1].kind, HunkKind::Added);
  EXPECT_EQ(over[1].lines.size(), 1002u);
  EXPECT_EQ(over[1].lines.back().runs[0].text, "last");
}

// Checks the two reasons for leaving out word emphasis: blocks with different numbers of lines,
// here two against three, and lines with too many words.
TEST(HistoryDiff, WordEmphasisOnlyForEqualBlocksWithinTheBound) {
  auto uneven = diff_revisions("a b\nc d\n", "a x\nc y\ne f\n");
  for (const auto& h : uneven) {
    for (const auto& l : h.lines) EXPECT_EQ(l.runs.size(), 1u);
  }
  std::string old_line;
  std::string new_line;
  for (int i = 0; i < 1500; ++i) {
    old_line += "w" + std::to_string(i) + " ";
    // Word 700 is the sole difference among 1,500. Comparing just the differing part would be
    // cheap, so the plain runs expected below show that the bound looks at the whole lines.
    new_line += (i == 700 ? "z" : "w") + std::to_string(i) + " ";
  }
  auto long_pair = diff_revisions(old_line, new_line);
  ASSERT_EQ(long_pair.size(), 2u);
  EXPECT_EQ(long_pair[0].lines[0].runs, (std::vector<DiffRun>{{old_line, false}}));
  EXPECT_EQ(long_pair[1].lines[0].runs, (std::vector<DiffRun>{{new_line, false}}));
}

// Turning a, b into b, a can keep either letter at equal cost. Deleting first keeps b, which puts
// removed lines ahead of added ones in the hunks.
TEST(HistoryDiff, EditScriptDeletesFirstOnTies) {
  using V = std::vector<std::string_view>;
  using K = EditOp::Kind;
  // The numbers are the old and the new index. The index of a side that an operation does not
  // touch is 0, not the current position, so it must not be read.
  EXPECT_EQ(lcs_edit_script(V{"a", "b"}, V{"b", "a"}),
            (std::vector<EditOp>{{K::Delete, 0, 0}, {K::Equal, 1, 0}, {K::Insert, 0, 1}}));
  EXPECT_EQ(lcs_edit_script(V{"x"}, V{"y"}), (std::vector<EditOp>{{K::Delete, 0, 0}, {K::Insert, 0, 0}}));
  EXPECT_TRUE(lcs_edit_script(V{}, V{}).empty());
}

}  // namespace
}  // namespace tovel::history
