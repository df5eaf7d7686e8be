/*
 * Tests the way from an edited block list back to note text. Loading a note gives an EditorDoc
 * that holds the parsed document beside an editable block list; the tests change only that list,
 * and synthesis compares the two to find splice edits. The block diff underneath is checked
 * against small independent models here, a replay and a longest common subsequence. The rest
 * compares whole output strings, so a marker, indent or line ending that changes by accident fails
 * a test. Random cases use fixed seeds and so repeat from run to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "components/editor/synth.hpp"
#include "components/markdown/note_generator.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"

namespace ed = tovel::editor;
namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

namespace {

md::Block para(std::string text) {
  md::Block b;
  b.kind = md::BlockKind::Paragraph;
  b.text = std::move(text);
  return b;
}

// Each letter becomes one paragraph, so equal letters are equal blocks and a test can write a
// block list as a short string.
std::vector<md::Block> paras(const std::string& letters) {
  std::vector<md::Block> out;
  for (const char c : letters) out.push_back(para(std::string(1, c)));
  return out;
}

// Length of the longest common subsequence, the most blocks a diff can keep. t[i][j] covers the
// first i letters of a and the first j of b; row and column 0 stay zero for the empty prefixes,
// which also lets empty strings through.
std::size_t lcs(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

// Replays a script over the old letters; returns the edited letters and the number of keeps.
std::pair<std::string, std::size_t> replay(const std::string& a, const std::string& b, const std::vector<ed::DiffOp>& ops) {
  // A keep copies from the old letters, not the new ones, so a keep that pairs unequal blocks
  // shows up as wrong output. For "ab" to "bc" the script delete, keep, insert 1 gives "bc" with
  // one keep.
  std::string out;
  std::size_t i = 0, keeps = 0;
  for (const auto& op : ops) {
    switch (op.kind) {
      case ed::DiffOp::Kind::KeepBlock:
        if (i < a.size()) out += a[i];
        ++i;
        ++keeps;
        break;
      case ed::DiffOp::Kind::DeleteBlock: ++i; break;
      case ed::DiffOp::Kind::InsertBlock: out += op.inserted < b.size() ? b[op.inserted] : '?'; break;
    }
  }
  // Old letters left over or overrun yield a text that no letter string can equal, so the caller's
  // comparison fails even when the output itself looked right.
  return {i == a.size() ? out : std::string("<old not consumed>"), keeps};
}

// The expectation does not stop the test on failure; the empty string then lets the caller's own
// comparison report the expected text as well.
std::string synth(const ed::EditorDoc& doc) {
  auto r = ed::synthesize_blocks(doc);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

}  // namespace

// Four letters in short strings make repeats common, so many alignments compete. Deletes are
// a.size() minus keeps and inserts are b.size() minus keeps, so a script is minimal exactly when
// its keeps reach the common subsequence length. With lengths 5 and 6 and 3 keeps, that is 2
// deletes and 3 inserts.
TEST(BlockDiff, IsAMinimalValidScript) {
  mt::Rng rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string a, b;
    for (std::size_t k = rng.below(14); k-- > 0;) a += static_cast<char>('a' + rng.below(4));
    for (std::size_t k = rng.below(14); k-- > 0;) b += static_cast<char>('a' + rng.below(4));
    const auto ops = ed::diff_block_lists(paras(a), 0, a.size(), paras(b), 0, b.size());
    const auto [out, keeps] = replay(a, b, ops);
    ASSERT_EQ(out, b) << a << " -> " << b;
    ASSERT_EQ(keeps, lcs(a, b)) << a << " -> " << b;
  }
}

TEST(BlockDiff, SpentBudgetStillGivesAValidScript) {
  mt::Rng rng(6);
  for (int round = 0; round < 300; ++round) {
    std::string a, b;
    for (std::size_t k = rng.below(40); k-- > 0;) a += static_cast<char>('a' + rng.below(3));
    for (std::size_t k = rng.below(40); k-- > 0;) b += static_cast<char>('a' + rng.below(3));
    // The last argument, 0, leaves the search no budget. The script must still turn a into b, but
    // it may keep fewer blocks than possible, so the keeps are not compared.
    const auto ops = ed::diff_block_lists(paras(a), 0, a.size(), paras(b), 0, b.size(), 0);
    ASSERT_EQ(replay(a, b, ops).first, b);
  }
}

TEST(BlockDiff, AffixesAndBlankLineEquivalence) {
  const auto doc = ed::load_editor_doc("a\n  \r\nb\n");
  ASSERT_EQ(doc.blocks.size(), 3u);
  // The whitespace-only line becomes a paragraph in the editor's list, with its spaces but without
  // the carriage return. It must still count as equivalent to the parsed block, or an untouched
  // blank line would look like an edit.
  EXPECT_EQ(doc.blocks[1], para("  "));
  EXPECT_TRUE(ed::blocks_equivalent(doc.document.blocks[1].block, doc.blocks[1]));
  // The three numbers are the prefix length, then the old and new ends of the middle part. "ab"
  // and "de" are shared here, leaving old 2 to 4 and new 2 to 3.
  EXPECT_EQ(ed::common_block_affixes(paras("abcxde"), paras("abyde")), (ed::Affixes{2, 4, 3}));
  // The prefix takes both old letters, so the suffix must not claim them again. What remains is an
  // empty old range at 2 and one new block, 2 to 3.
  EXPECT_EQ(ed::common_block_affixes(paras("aa"), paras("aaa")), (ed::Affixes{2, 2, 3}));
}

TEST(Synthesis, UnchangedPagesComeBackByteForByte) {
  // Mixed markers, a tab-only line, trailing blank lines, both kinds of line ending and a missing
  // final newline are details that writing a note anew from its blocks could lose.
  for (const std::string& text : {std::string("# T\r\n\r\n- a\r\n  - b\r\n\t\r\n\r\n"),
                                 std::string("* [X] done\n+ plus\n~~~ py\ncode\n~~~\n\n| a |\n|---|\n\n\n"),
                                 std::string("no newline at end")}) {
    EXPECT_EQ(synth(ed::load_editor_doc(text)), text);
  }
  mt::Rng rng(11);
  for (int i = 0; i < 40; ++i) {
    const std::string text = mt::generate_note(rng, 200 + rng.below(3000));
    ASSERT_EQ(synth(ed::load_editor_doc(text)), text);
  }
}

TEST(Synthesis, EditsBecomeTheSmallestSpliceEdits) {
  auto doc = ed::load_editor_doc("- a\n  * b\n# c\npara\n");
  // Only the editable list changes; the parsed document inside doc still holds the old text for
  // comparison.
  doc.blocks[1].text = "B";
  auto edits = ed::synthesize_edits(doc);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0], md::SpliceEdit::replace_text(1, "B"));
  EXPECT_EQ(synth(doc), "- a\n  * B\n# c\npara\n");

  doc = ed::load_editor_doc("- a\npara\n");
  // A new kind needs another line prefix, which a text replacement would not write, so the block
  // is removed and inserted anew at the same index.
  doc.blocks[1].kind = md::BlockKind::Heading;
  doc.blocks[1].heading_level = 2;
  edits = ed::synthesize_edits(doc);
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0], md::SpliceEdit::remove(1));
  EXPECT_EQ(edits[1].kind, md::SpliceEdit::Kind::Insert);
  EXPECT_EQ(edits[1].index, 1u);
  EXPECT_EQ(synth(doc), "- a\n## para\n");

  // An appended block is one insert at the end, even after trailing blank lines.
  doc = ed::load_editor_doc("- a\r\n\r\n");
  doc.blocks.push_back(para("z"));
  edits = ed::synthesize_edits(doc);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].kind, md::SpliceEdit::Kind::Insert);
  // The list item and the blank line are blocks 0 and 1, so index 2 is the end. The new line also
  // takes the note's CRLF ending.
  EXPECT_EQ(edits[0].index, 2u);
  EXPECT_EQ(synth(doc), "- a\r\n\r\nz\r\n");

  // A new language is not dropped by a text replacement.
  doc = ed::load_editor_doc("```py\nx\n```\n");
  doc.blocks[0].lang = "js";
  EXPECT_EQ(synth(doc), "```js\nx\n```\n");
}

TEST(Synthesis, MovedBlocksKeepTheirMarkers) {
  auto doc = ed::load_editor_doc("* [X] first\n+ second\n* [X] first\n");
  // Only the block values trade places. The + and the capital X must travel with their blocks
  // instead of being written anew.
  std::swap(doc.blocks[0], doc.blocks[1]);
  EXPECT_EQ(synth(doc), "+ second\n* [X] first\n* [X] first\n");
  // Two identical removed blocks lend themselves once each.
  doc = ed::load_editor_doc("* [X] t\n+ [X] t\n- x\n");
  // Rotating by two brings x to the front. The first t must come out with * and the second with +,
  // not the same marker twice.
  std::rotate(doc.blocks.begin(), doc.blocks.begin() + 2, doc.blocks.end());
  EXPECT_EQ(synth(doc), "- x\n* [X] t\n+ [X] t\n");
}

TEST(Synthesis, InsertedChildrenTakeTheNotesIndentation) {
  auto doc = ed::load_editor_doc("- a\n\t- b\n- c\n");
  md::Block child;
  child.kind = md::BlockKind::Bullet;
  child.text = "new";
  // Depth 2 sits one level below b. The note indents by one tab a level, so the new line must
  // start with two tabs rather than spaces.
  child.depth = 2;
  doc.blocks.insert(doc.blocks.begin() + 2, child);
  EXPECT_EQ(synth(doc), "- a\n\t- b\n\t\t- new\n- c\n");
}

// Changing one block's text through the editor leaves every other byte of the note alone.
TEST(Synthesis, PropertyOneBlockChangeKeepsOtherBytes) {
  mt::Rng rng(77);
  int checked = 0;
  for (int note = 0; note < 120; ++note) {
    const std::string text = mt::generate_note(rng, 300 + rng.below(3000));
    const auto base = ed::load_editor_doc(text);
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::size_t i = rng.below(base.blocks.size());
      const auto k = base.blocks[i].kind;
      // The check below needs a block whose new text fits between an unchanged prefix and suffix;
      // the other kinds are skipped.
      if (k != md::BlockKind::Bullet && k != md::BlockKind::Task && k != md::BlockKind::Ordered &&
          k != md::BlockKind::Heading && k != md::BlockKind::Quote) continue;
      // A fresh copy for each attempt keeps it to a single change; edits would otherwise pile up
      // and the expected text, built from base, would no longer fit.
      auto doc = base;
      doc.blocks[i].text = "changed 42";
      const std::string out = synth(doc);
      const auto& pb = base.document.blocks[i];
      // The span gives the block's byte range in the original text. All outside it is copied, and
      // inside it only the part between prefix and suffix may differ.
      const auto [from, to] = *pb.span;
      const std::string expected = text.substr(0, from) + pb.prefix + "changed 42" + pb.suffix + text.substr(to);
      ASSERT_EQ(out, expected) << "note #" << note << " block " << i;
      ++checked;
    }
  }
  // Attempts can be skipped, so without this count the test could pass having compared next to
  // nothing.
  EXPECT_GT(checked, 100);
}

TEST(Synthesis, LargeNotesStayBounded) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += (i % 3 == 0 ? "- item " : "para ") + std::to_string(i) + "\n";
  auto doc = ed::load_editor_doc(text);
  ASSERT_EQ(doc.blocks.size(), 20000u);
  // Every block changed, in another order: the worst case for a minimal diff.
  std::reverse(doc.blocks.begin(), doc.blocks.end());
  // The suffix makes every new text differ from every old one, so no block can be kept and nothing
  // can be trimmed from the ends.
  for (auto& b : doc.blocks) b.text += " x";
  const std::string out = synth(doc);
  const auto back = md::parse_document(out);
  ASSERT_EQ(back.blocks.size(), 20000u);
  // Steps of 997 sample 21 blocks from the whole range. As 997 leaves 1 when divided by 3, the
  // samples fall on list items and paragraphs alike.
  for (std::size_t k = 0; k < back.blocks.size(); k += 997) EXPECT_EQ(back.blocks[k].block.text, doc.blocks[k].text);
}
