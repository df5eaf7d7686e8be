#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/markdown/depths.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"
#include "note_generator.hpp"
#include "summary.hpp"

namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

namespace {

md::Block make(md::BlockKind kind, std::string text, std::uint64_t depth = 0) {
  md::Block b;
  b.kind = kind;
  b.text = std::move(text);
  b.depth = depth;
  return b;
}

std::string render_after(std::string_view text, const std::vector<md::SpliceEdit>& edits) {
  md::Document doc = md::parse_document(text);
  EXPECT_TRUE(md::splice_blocks(doc, edits).has_value());
  return md::render_document(doc);
}

// The bytes outside the touched block must be the source's own: the output is the source with
// exactly the slice [from, to) replaced.
::testing::AssertionResult only_slice_changed(std::string_view source, std::string_view out, std::size_t from,
                                              std::size_t to) {
  if (out.size() + (to - from) < source.size()) return ::testing::AssertionFailure() << "output too short";
  const std::size_t tail = source.size() - to;
  if (out.substr(0, from) != source.substr(0, from)) {
    return ::testing::AssertionFailure() << "bytes before the edit changed in «" << mt::escape(std::string(out)) << "»";
  }
  if (out.substr(out.size() - tail) != source.substr(to)) {
    return ::testing::AssertionFailure() << "bytes after the edit changed in «" << mt::escape(std::string(out)) << "»";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(RenderBlockMarker, WritesEachKindInTheNotesStyle) {
  struct Case {
    md::Block block;
    bool spaces;
    std::uint8_t width;
    bool crlf;
    std::string prefix;
    std::string suffix;
  };
  md::Block task = make(md::BlockKind::Task, "t", 1);
  task.task_state = md::TaskState::Done;
  md::Block ordered = make(md::BlockKind::Ordered, "o");
  md::Block ordered12 = make(md::BlockKind::Ordered, "o", 1);
  ordered12.ordinal = 12;
  md::Block heading = make(md::BlockKind::Heading, "h");
  heading.heading_level = 9;
  md::Block quote = make(md::BlockKind::Quote, "q");
  md::Block quote2 = make(md::BlockKind::Quote, "q");
  quote2.quote_depth = 2;
  md::Block code = make(md::BlockKind::Code, "x\n", 1);
  code.lang = "cpp";
  md::Block fenced_code = make(md::BlockKind::Code, "a\n```\nb\n   ````  \n");
  md::Block table = make(md::BlockKind::Raw, "| a |\n|---|\n", 1);
  const std::vector<Case> cases = {
      {make(md::BlockKind::Bullet, "b", 2), false, 2, false, "\t\t- ", "\n"},
      {make(md::BlockKind::Bullet, "b", 2), true, 4, true, "        - ", "\r\n"},
      {task, true, 2, false, "  - [x] ", "\n"},
      {ordered, true, 2, false, "1. ", "\n"},
      {ordered12, false, 2, false, "\t12. ", "\n"},
      {heading, true, 2, false, "###### ", "\n"},
      {quote, true, 2, true, "> ", "\r\n"},
      {quote2, true, 2, false, "> > ", "\n"},
      {make(md::BlockKind::Rule, ""), true, 2, false, "***", "\n"},
      {make(md::BlockKind::Paragraph, "p", 3), true, 2, false, "", "\n"},
      {code, true, 2, false, "  ```cpp\n", "  ```\n"},
      {fenced_code, true, 2, false, "`````\n", "`````\n"},
      {table, true, 2, false, "  ", ""},
      {make(md::BlockKind::Raw, "<div>\n"), true, 2, false, "", ""},
  };
  for (const auto& c : cases) {
    const md::Marker m = md::render_block_marker(c.block, c.spaces, c.width, c.crlf);
    EXPECT_EQ(m.prefix, c.prefix) << c.block.text;
    EXPECT_EQ(m.suffix, c.suffix) << c.block.text;
  }
}

TEST(RenderBlockMarker, MemoKeepsTheSourceMarkerOnlyWhileTheCanonicalMarkerHolds) {
  md::Block b = make(md::BlockKind::Task, "x");
  b.task_state = md::TaskState::Done;
  const md::Marker canonical = md::render_block_marker(b, true, 2, false);
  b.marker_memo = md::MarkerMemo{"* [X] ", "\r\n", canonical.prefix, canonical.suffix};
  EXPECT_EQ(md::resolve_block_marker(b, false, 2, false), (md::Marker{"* [X] ", "\r\n"}));
  b.task_state = md::TaskState::Todo;  // the box shows the change: write it fresh
  EXPECT_EQ(md::resolve_block_marker(b, false, 2, false), (md::Marker{"- [ ] ", "\n"}));
}

TEST(SpliceBlocks, InsertsTakeTheNotesStyleAndLineEndings) {
  EXPECT_EQ(render_after("- a\r\n\t- b\r\n", {md::SpliceEdit::insert(2, make(md::BlockKind::Bullet, "c", 2))}),
            "- a\r\n\t- b\r\n\t\t- c\r\n");
  // A last line without a line ending gets one before an appended block.
  EXPECT_EQ(render_after("a", {md::SpliceEdit::insert(1, make(md::BlockKind::Paragraph, "b"))}), "a\nb\n");
  // A raw block without a final LF gets one in the middle of the note but not at its end.
  EXPECT_EQ(render_after("a\n", {md::SpliceEdit::insert(0, make(md::BlockKind::Raw, "<br>"))}), "<br>\na\n");
  EXPECT_EQ(render_after("a\n", {md::SpliceEdit::insert(1, make(md::BlockKind::Raw, "<br>"))}), "a\n<br>");
  // Code text is closed so its fence stays on a line of its own.
  EXPECT_EQ(render_after("", {md::SpliceEdit::insert(0, make(md::BlockKind::Code, "x"))}), "```\nx\n```\n");
}

TEST(SpliceBlocks, ReplaceTextKeepsTheMarkerAndRereadsItemOpenings) {
  md::Document doc = md::parse_document("* [X] old\r\n  3) item\r\n~~~ py\r\nx\r\n~~~\r\n<div>\r\n");
  ASSERT_EQ(doc.blocks.size(), 4u);
  ASSERT_TRUE(md::splice_blocks(doc, {md::SpliceEdit::replace_text(0, "new"),
                                      md::SpliceEdit::replace_text(1, "## heading"),
                                      md::SpliceEdit::replace_text(2, "y"),
                                      md::SpliceEdit::replace_text(3, "<p>")}));
  EXPECT_EQ(doc.blocks[1].block.heading_level, 2);
  EXPECT_EQ(md::render_document(doc), "* [X] new\r\n  3) ## heading\r\n~~~ py\r\ny\r\n~~~\r\n<p>");
  // A raw block that is not the last one gets a line ending after a text without one.
  EXPECT_EQ(render_after("<div>\n\na\n", {md::SpliceEdit::replace_text(0, "<p>")}), "<p>\n\na\n");
}

TEST(SpliceBlocks, EditsInAnyOrderApplyOneAfterAnother) {
  EXPECT_EQ(render_after("a\nb\nc\nd\n", {md::SpliceEdit::replace_text(3, "D"), md::SpliceEdit::insert(1, make(md::BlockKind::Paragraph, "x")),
                                            md::SpliceEdit::remove(0), md::SpliceEdit::replace_text(2, "B"),
                                            md::SpliceEdit::insert(4, make(md::BlockKind::Paragraph, "e"))}),
            "x\nb\nB\nD\ne\n");
}

TEST(SpliceBlocks, OutOfRangeEditsFailWithTheIndexAndCount) {
  md::Document doc = md::parse_document("a\nb\n");
  auto r = md::splice_blocks(doc, {md::SpliceEdit::insert(3, make(md::BlockKind::Paragraph, "x"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (md::SpliceError{3, 2}));
  r = md::splice_blocks(doc, {md::SpliceEdit::remove(0), md::SpliceEdit::remove(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (md::SpliceError{1, 1}));
  EXPECT_EQ(md::render_document(doc), "b\n");  // the edit before the failing one stays applied
  r = md::splice_blocks(doc, {md::SpliceEdit::replace_text(1, "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (md::SpliceError{1, 1}));
}

// A CRLF page with tabs, mixed list markers, "~~~" fences and task-box letters: every splice
// that touches one block leaves every other byte alone.
TEST(SpliceBlocks, UntouchedBlocksKeepTheirBytesInAMixedCrlfPage) {
  const std::string page =
      "# Plan\r\n"
      "* [X] done item\r\n"
      "\t+ child\r\n"
      "\t\t1) deep\r\n"
      "\t~~~ text\r\n"
      "\tinside\r\n"
      "\t~~~\r\n"
      "\r\n"
      "- [/] now\r\n"
      "> quote\r\n"
      "***\r\n"
      "| a | b |\r\n"
      "|---|---|\r\n"
      "\r\n"
      "para";
  const md::Document doc = md::parse_document(page);
  ASSERT_EQ(md::render_document(doc), page);
  const std::size_t n = doc.blocks.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto [from, to] = *doc.blocks[i].span;
    {
      md::Document d = doc;
      ASSERT_TRUE(md::splice_blocks(d, {md::SpliceEdit::replace_text(i, d.blocks[i].block.kind == md::BlockKind::Code ? "new\r\n" : "new")}));
      EXPECT_TRUE(only_slice_changed(page, md::render_document(d), from, i + 1 == n ? page.size() : to)) << i;
    }
    {
      md::Document d = doc;
      ASSERT_TRUE(md::splice_blocks(d, {md::SpliceEdit::remove(i)}));
      EXPECT_TRUE(only_slice_changed(page, md::render_document(d), from, to)) << i;
      EXPECT_EQ(md::render_document(d).size(), page.size() - (to - from));
    }
    {
      md::Document d = doc;
      ASSERT_TRUE(md::splice_blocks(d, {md::SpliceEdit::insert(i, make(md::BlockKind::Heading, "new"))}));
      const std::string out = md::render_document(d);
      EXPECT_TRUE(only_slice_changed(page, out, from, from)) << i;
      EXPECT_EQ(out.substr(from, 7), "# new\r\n");
    }
  }
  md::Document d = doc;
  const auto r = md::splice_blocks(d, {md::SpliceEdit::insert(n + 1, make(md::BlockKind::Paragraph, "x"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (md::SpliceError{n + 1, n}));
}

TEST(SeparateTables, KeepsTablesApartFromTheirNeighbours) {
  // A paragraph spliced right after a table would read as one more row.
  md::Document doc = md::parse_document("| a | b |\n|---|---|\n| 1 | 2 |\n");
  ASSERT_TRUE(md::splice_blocks(doc, {md::SpliceEdit::insert(1, make(md::BlockKind::Paragraph, "after"))}));
  md::separate_tables(doc);
  EXPECT_EQ(md::render_document(doc), "| a | b |\n|---|---|\n| 1 | 2 |\n\nafter\n");
  ASSERT_EQ(md::parse_document(md::render_document(doc)).blocks.size(), 3u);

  // A list item right before a table would take its lines in as lazy continuation.
  md::Document doc2 = md::parse_document("| a | b |\n|---|---|\n");
  ASSERT_TRUE(md::splice_blocks(doc2, {md::SpliceEdit::insert(0, make(md::BlockKind::Bullet, "before"))}));
  md::separate_tables(doc2);
  EXPECT_EQ(md::render_document(doc2), "- before\n\n| a | b |\n|---|---|\n");
  // A paragraph before it does not (its last line could be a header, but the table has one).
  md::Document doc3 = md::parse_document("| a | b |\n|---|---|\n");
  ASSERT_TRUE(md::splice_blocks(doc3, {md::SpliceEdit::insert(0, make(md::BlockKind::Paragraph, "before"))}));
  md::separate_tables(doc3);
  EXPECT_EQ(md::render_document(doc3), "before\n| a | b |\n|---|---|\n");

  // Already separated, or untouched: nothing changes.
  for (const std::string text : {"| a |\n|---|\n\nafter\n", "# h\n| a |\n|---|\n- x\n", "x\n\n| a |\n|---|\n"}) {
    md::Document d = md::parse_document(text);
    md::separate_tables(d);
    EXPECT_EQ(md::render_document(d), text);
  }
}

TEST(SeparateTables, TableTextAndBlankLineHelpers) {
  const md::Document doc = md::parse_document("- x\n  | a |\n  |---|\n");
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_EQ(md::table_text(doc.blocks[1]), "| a |\n|---|\n");
  EXPECT_FALSE(md::table_text(doc.blocks[0]));
  EXPECT_TRUE(md::ends_with_blank_line("a\n\n"));
  EXPECT_TRUE(md::ends_with_blank_line("a\r\n\r\n"));
  EXPECT_FALSE(md::ends_with_blank_line("a\n"));
  EXPECT_FALSE(md::ends_with_blank_line("\n"));
}

namespace {

bool is_item(md::BlockKind k) {
  return k == md::BlockKind::Bullet || k == md::BlockKind::Ordered || k == md::BlockKind::Task;
}

// Neighbours next to which a heading or a line block can come and go without changing how
// the lines around it parse.
bool quiet_before(const md::ParsedBlock& b) {
  const auto k = b.block.kind;
  if (k == md::BlockKind::Raw) return b.block.text.find_first_not_of(" \t\r\n") == std::string::npos;
  // Paragraph and quote lines may continue into the next line (lazy lines, display math).
  return is_item(k) || k == md::BlockKind::Heading || k == md::BlockKind::Code || k == md::BlockKind::Rule;
}
bool quiet_after(const md::ParsedBlock& b) {
  const auto k = b.block.kind;
  // An indented line may read as indented code once the block before it changes.
  if (md::indent_columns(b.prefix.empty() ? b.block.text : b.prefix) >= 4) return false;
  // An ordered item other than 1, or an empty bullet, cannot interrupt a paragraph: after one
  // it is continuation text, and whether it is decides how later lines read.
  if (k == md::BlockKind::Ordered) return false;
  if (k == md::BlockKind::Bullet && b.block.text.find_first_not_of(" \t") == std::string::npos) return false;
  if (k == md::BlockKind::Raw) return b.block.text.find_first_not_of(" \t\r\n") == std::string::npos;
  return is_item(k) || k == md::BlockKind::Heading || k == md::BlockKind::Code;
}

using Shape = std::vector<std::pair<md::BlockKind, std::string>>;
Shape shape_of(const md::Document& d) {
  Shape s;
  for (const auto& b : d.blocks) s.emplace_back(b.block.kind, b.block.text);
  return s;
}

}  // namespace

// Random edits spliced into generated notes: the output is the source with only the edited
// block's bytes changed, and it parses to the expected blocks.
TEST(SpliceBlocks, PropertyUntouchedBytesSurviveRandomEdits) {
  mt::Rng rng(424242);
  int checked = 0;
  for (int note = 0; note < 250; ++note) {
    const std::string text = mt::generate_note(rng, 300 + rng.below(3000));
    const md::Document doc = md::parse_document(text);
    const std::size_t n = doc.blocks.size();
    if (n < 3) continue;
    for (int attempt = 0; attempt < 40; ++attempt) {
      const std::size_t i = rng.below(n);
      const md::ParsedBlock& b = doc.blocks[i];
      md::Document d = doc;
      Shape expected = shape_of(doc);
      std::size_t from = 0, to = 0;
      const std::size_t op = rng.below(3);
      switch (op) {
        case 0: {  // new text for a line block
          const auto k = b.block.kind;
          if (!is_item(k) && k != md::BlockKind::Heading && k != md::BlockKind::Quote) continue;
          if (i + 1 == n ? b.suffix.empty() : !quiet_after(doc.blocks[i + 1])) continue;
          ASSERT_TRUE(md::splice_blocks(d, {md::SpliceEdit::replace_text(i, "changed words 42")}));
          expected[i].second = "changed words 42";
          std::tie(from, to) = *b.span;
          break;
        }
        case 1: {  // a top-level item between quiet neighbours (it keeps the list context)
          if ((i > 0 && !quiet_before(doc.blocks[i - 1])) || !quiet_after(b)) continue;
          if (i > 0 && doc.blocks[i - 1].suffix.empty() && !md::ends_with_newline(doc.blocks[i - 1])) continue;
          ASSERT_TRUE(md::splice_blocks(d, {md::SpliceEdit::insert(i, make(md::BlockKind::Bullet, "inserted"))}));
          expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(i), {md::BlockKind::Bullet, "inserted"});
          from = to = b.span->first;
          break;
        }
        default: {  // remove a list item between quiet neighbours
          const auto k = b.block.kind;
          if (k != md::BlockKind::Bullet && k != md::BlockKind::Task) continue;
          if ((i > 0 && !quiet_before(doc.blocks[i - 1])) || (i + 1 < n && !quiet_after(doc.blocks[i + 1]))) continue;
          if (i + 1 == n) continue;
          ASSERT_TRUE(md::splice_blocks(d, {md::SpliceEdit::remove(i)}));
          expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
          std::tie(from, to) = *b.span;
          break;
        }
      }
      const std::string out = md::render_document(d);
      ASSERT_TRUE(only_slice_changed(text, out, from, to)) << "note #" << note << " block " << i;
      // Markdown is read in context: a new or vanished list item may change what the lines
      // after it continue (a list, a table, indented code), so the parse is checked up to and
      // including the edit, and the bytes after it are checked above.
      Shape got = shape_of(md::parse_document(out));
      const std::size_t upto = std::min({op == 2 ? i : i + 1, got.size(), expected.size()});
      got.resize(upto);
      expected.resize(upto);
      ASSERT_EQ(got, expected) << "note #" << note << " block " << i << " op " << op << " in «"
                                                             << mt::escape(out) << "»";
      ++checked;
    }
  }
  EXPECT_GT(checked, 600);
}
