/*
 * Checks the reading of the block between dashes at the top of a note, first through whole parsed
 * documents and then through the lower-level fence and line helpers. It also covers how a raw
 * block's layout depends on being first in the note, and which characters count as control
 * characters.
 */
#include <gtest/gtest.h>

#include "components/markdown/frontmatter.hpp"
#include "components/markdown/parse.hpp"

namespace md = tovel::markdown;

namespace {

md::NoteMode mode_of(std::string_view text) {
  const auto doc = md::parse_document(text);
  // Front matter can only be the first block, so just that one is passed. A document without
  // blocks gives a null pointer, which reads as no mode.
  return md::read_note_mode(doc.blocks.empty() ? nullptr : &doc.blocks[0]);
}

}  // namespace

TEST(FrontMatter, NoteMode) {
  EXPECT_EQ(mode_of("---\nmode: outliner\n---\nText\n"), md::NoteMode::Outliner);
  EXPECT_EQ(mode_of("---\nMODE:  Document \n---\n"), md::NoteMode::Document);
  // Other means that the key is there with an empty or unknown value, while None means that no
  // usable key was found, as with the indented key below.
  EXPECT_EQ(mode_of("---\nmode:\n---\n"), md::NoteMode::Other);
  EXPECT_EQ(mode_of("---\nmode: board\n---\n"), md::NoteMode::Other);
  EXPECT_EQ(mode_of("---\ntitle: x\n---\n"), md::NoteMode::None);
  EXPECT_EQ(mode_of("# no front matter\n"), md::NoteMode::None);
  EXPECT_EQ(mode_of("---\n mode: outliner\n---\n"), md::NoteMode::None);
  // With a repeated key the first one decides.
  EXPECT_EQ(mode_of("---\nmode: document\nmode: outliner\n---\n"), md::NoteMode::Document);
  EXPECT_EQ(mode_of("---\r\nmode: outliner\r\n---\r\n"), md::NoteMode::Outliner);
  EXPECT_EQ(md::read_note_mode(nullptr), md::NoteMode::None);
}

TEST(FrontMatter, ParseAndFences) {
  EXPECT_FALSE(md::parse_front_matter("---\n---\n"));
  EXPECT_FALSE(md::parse_front_matter("---\n\nmode: x\n---\n"));
  EXPECT_FALSE(md::parse_front_matter("---\nmode: outliner\n...\n"));
  EXPECT_TRUE(md::parse_front_matter("---\nmode: outliner\n---  \n"));
  // The closing fence may be followed by spaces but not by a tab, whereas the opening fence
  // further down accepts both.
  EXPECT_FALSE(md::parse_front_matter("---\nmode: outliner\n---\t\n"));
  EXPECT_FALSE(md::parse_front_matter("----\na\n---\n"));
  EXPECT_FALSE(md::parse_front_matter("--- x\na\n---\n"));
  const auto fm = md::parse_front_matter("---  \t\na: 1\nb: 2\n---\nrest\n");
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->closing_index, 3u);
  EXPECT_EQ(fm->lines[1], "a: 1\n");
  EXPECT_EQ(md::front_matter_fence("..."), "...");
  EXPECT_FALSE(md::front_matter_fence("----"));
  EXPECT_EQ(md::front_matter_fence("---   \r\n"), "---");
  EXPECT_TRUE(md::is_blank_line(" \t\v\f\r\n"));
  EXPECT_FALSE(md::is_blank_line(" x"));
}

TEST(FrontMatter, LayoutKindOnlyForTheFirstBlock) {
  md::Block fm;
  fm.kind = md::BlockKind::Raw;
  fm.text = "---\na: 1\n---\n";
  // The same text changes layout with its position: further down a note, dashes around a key are
  // just raw text.
  EXPECT_EQ(fm.layout_kind(true), md::LayoutKind::FrontMatter);
  EXPECT_EQ(fm.layout_kind(false), md::LayoutKind::Raw);
  md::Block table;
  table.kind = md::BlockKind::Raw;
  table.text = "| a |\n|---|\n";
  EXPECT_EQ(table.layout_kind(false), md::LayoutKind::Table);
  EXPECT_EQ(table.layout_kind(true), md::LayoutKind::Table);
  md::Block code;
  code.kind = md::BlockKind::Code;
  EXPECT_EQ(code.layout_kind(true), md::LayoutKind::Code);
}

TEST(FrontMatter, ContainsControl) {
  EXPECT_FALSE(md::contains_control("tab\tok é"));
  // Some of these are several bytes long, so a test of single low bytes would not catch them all.
  // Tab is let through above.
  for (const char* bad : {"a\nb", "\x7f", "\xc2\x85", "\xe2\x80\xa8", "\x01"}) EXPECT_TRUE(md::contains_control(bad));
}
