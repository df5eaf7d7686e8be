/*
 * Holds SharedText to the behaviour of std::string, for short texts as well as long ones.
 * Comparisons, slices and edits are checked against plain strings, and slices and parsed blocks
 * must stay readable after the text or document they came from is destroyed.
 */
#include "components/markdown/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "components/markdown/parse.hpp"

namespace md = tovel::markdown;

namespace {

const std::string kLong = "a line long enough to be kept in a shared buffer\n";

TEST(SharedText, ReadsLikeAStringInlineAndShared) {
  // The lengths are 0, 2, 15, 16 and 49 bytes, so a change of storage between 15 and 16 would be
  // seen from both sides.
  for (const std::string& s : {std::string(), std::string("- "), std::string(15, 'x'), std::string(16, 'y'), kLong}) {
    const md::SharedText t(s);
    EXPECT_EQ(t, s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.str(), s);
    EXPECT_EQ(std::string_view(t), s);
    EXPECT_EQ(t.empty(), s.empty());
    const md::SharedText copy = t;
    EXPECT_EQ(copy, t);
  }
  EXPECT_LT(md::SharedText("abc"), md::SharedText("abd"));
  EXPECT_EQ(md::SharedText("ab") + "cd", "abcd");
  EXPECT_EQ("ab" + md::SharedText("cd"), "abcd");
  std::unordered_set<md::SharedText> set{md::SharedText(kLong)};
  // substr builds a separate string, so the lookup succeeds only if hash and equality go by
  // content, not by buffer address.
  EXPECT_TRUE(set.contains(md::SharedText(kLong.substr(0))));
}

TEST(SharedText, SlicesOutliveTheWholeAndCopiesStayApart) {
  md::SharedText slice;
  md::SharedText short_slice;
  {
    const md::SharedText whole(kLong + kLong);
    // The second half of a 98-byte text: offset 49, length 49.
    slice = whole.slice(kLong.size(), kLong.size());
    short_slice = whole.slice(2, 4);
  }
  EXPECT_EQ(slice, kLong);
  EXPECT_EQ(short_slice, "line");
  md::SharedText other = slice;
  // The copy may share bytes with slice, so appending must leave slice's own bytes alone.
  other += "more";
  EXPECT_EQ(slice, kLong);
  EXPECT_EQ(other, kLong + "more");
  EXPECT_THROW((void)slice.slice(kLong.size() + 1), std::out_of_range);
}

TEST(SharedText, EditsGiveTheSameBytesAsAString) {
  struct Case {
    std::string start;
    std::string appended;
  };
  for (const auto& c : {Case{"", "short"}, Case{"short", " and then long enough to share"}, Case{kLong, "x"},
                        Case{std::string(15, 'a'), "b"}}) {
    md::SharedText t(c.start);
    // Reference copy: each edit of t is mirrored on s.
    std::string s = c.start;
    t.append(c.appended);
    s.append(c.appended);
    EXPECT_EQ(t, s);
    // Appending a text's own bytes reads them before they move.
    t.append(t.view());
    s.append(s);
    EXPECT_EQ(t, s);
    for (int i = 0; i < 50; ++i) {
      t += 'z';
      s.push_back('z');
    }
    EXPECT_EQ(t, s);
    // Starting from "short", the text opens "s<>hort" after the insert, "<>hort" once its first
    // byte goes, and "<>Rt" after "hor" becomes "R".
    t.insert(1, "<>");
    s.insert(1, "<>");
    t.replace(0, 1, "");
    s.erase(0, 1);
    t.replace(2, 3, "R");
    s.replace(2, 3, "R");
    EXPECT_EQ(t, s);
    // The source is a slice of the very text being assigned, so its bytes must last through the
    // assignment.
    t = t.slice(0, t.size() - 1);
    s.pop_back();
    EXPECT_EQ(t, s);
    t.clear();
    EXPECT_TRUE(t.empty());
  }
}

TEST(SharedText, ParsedBlocksHoldTheirNoteAfterTheDocumentIsGone) {
  std::string note;
  for (int i = 0; i < 200; ++i) note += "- item number " + std::to_string(i) + " with some words after it\r\n";
  note += "```\ncode that is long enough to be shared\n```\n";
  std::vector<md::ParsedBlock> kept;
  std::vector<md::Block> blocks;
  {
    md::Document doc = md::parse_document(note);
    kept = doc.blocks;
    md::Document moved = std::move(doc);
    for (const auto& pb : moved.blocks) blocks.push_back(pb.block);
  }
  // 200 list items plus one fenced block.
  ASSERT_EQ(kept.size(), 201u);
  std::string rendered;
  for (const auto& pb : kept) rendered.append(pb.prefix).append(pb.block.text).append(pb.suffix);
  EXPECT_EQ(rendered, note);
  // The CRLF belongs to the suffix, so the text ends before it.
  EXPECT_EQ(blocks[199].text, "item number 199 with some words after it");
  EXPECT_EQ(blocks[200].text, "code that is long enough to be shared\n");
}

}  // namespace
