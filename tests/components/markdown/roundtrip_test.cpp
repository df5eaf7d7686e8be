/*
 * Checks that parsing and rendering lose no byte, over hand-written notes, CommonMark examples,
 * the source tree's own Markdown files, generated notes, random inputs and long repetitive ones.
 * Every input goes through keeps_every_byte, which stops at the first broken property and quotes
 * the escaped text in its message. The two generator-driven tests start from constant seeds and
 * stop at their first failure, while the others go on to the next input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "commonmark_examples.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/table.hpp"
#include "note_generator.hpp"
#include "summary.hpp"

namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

namespace {

// Every property a parse must keep, reported for the first input that breaks one.
::testing::AssertionResult keeps_every_byte(const std::string& text) {
  const auto doc = md::parse_document(text);
  if (md::render_document(doc) != text) return ::testing::AssertionFailure() << "render differs for «" << mt::escape(text) << "»";
  // Offset where the next span must start. For "a\nb\n" split into [0, 2) and [2, 4) it goes 0, 2,
  // 4 and ends at the text's size; a gap, an overlap or an empty span breaks the chain. An empty
  // text passes with no blocks at all.
  std::size_t at = 0;
  for (const auto& b : doc.blocks) {
    if (!b.span || b.span->first != at || b.span->second <= b.span->first) {
      return ::testing::AssertionFailure() << "spans do not tile «" << mt::escape(text) << "» at " << at;
    }
    // Comparing block by block catches bytes credited to the wrong neighbour, which the whole
    // render above cannot show because the joined output would be the same.
    if (md::render_block(b) != text.substr(b.span->first, b.span->second - b.span->first)) {
      return ::testing::AssertionFailure() << "block differs from its span in «" << mt::escape(text) << "»";
    }
    // Code and Raw texts are not split into inline runs. For Raw, layout_kind is merely called and
    // its result dropped, so no value is checked there.
    if (b.block.kind != md::BlockKind::Code && b.block.kind != md::BlockKind::Raw) {
      std::string joined;
      for (const auto& r : md::parse_inline_runs(b.block.text)) joined += r.text;
      if (joined != b.block.text) return ::testing::AssertionFailure() << "runs lose bytes of «" << mt::escape(b.block.text) << "»";
    } else if (b.block.kind == md::BlockKind::Raw) {
      (void)b.block.layout_kind(true);
    }
    at = b.span->second;
  }
  if (at != text.size()) return ::testing::AssertionFailure() << "spans stop short in «" << mt::escape(text) << "»";
  return ::testing::AssertionSuccess();
}

// Adjacent literals without a comma form one note, as in the second entry, so a comma lost between
// two entries would silently merge them. The last note opens with a ten-digit number because
// CommonMark allows at most nine digits in an ordered marker.
const char* const kHandWritten[] = {
    "# Project\n\n- [ ] call Anna ^t1\n  - [x] book room\n\t- mixed tab\n1. one\n   2) two\n\n> quote\n> > deeper\n",
    "---\nmode: document\ntitle: \"x\"\n---\n# Title\n\nText with **bold**, *em*, `code`, ~~gone~~, ==hi==, "
    "[[Page#^ab|alias]], ![[img.png]], #tag, [link](http://x \"t\"), $e^x$ and [^1].\n\n[^1]: the note\n",
    "```python\ndef f():\n    return 1\n```\n\n~~~\nunclosed",
    "| a | b |\n|:--|--:|\n| 1 | 2 |\n- item\n  | c |\n  |---|\n  | 3 |\n",
    "<details>\n<summary>x</summary>\n\nbody\n</details>\n\n<!-- comment\n-->\n<?php x ?>\n<![CDATA[ y ]]>\n",
    "Setext\n===\n\nOther\n---\n\n***\n- - -\n_ _ _\n",
    "$$\n\\sum_i x_i\n$$ ^m1\n\ntext $$inline display$$ text\n",
    "- a\n\n      indented code in item\n\n    code\n\n>     quoted code\n",
    "\r\n- crlf\r\n  - nested\r\n```\r\ncode\r\n```\r\n",
    "\t\t\n   \n\n",
    "[ref]: http://example.com\n---\n\n[^long]: first\n\n    second paragraph\n\n    ```\n    code\n    ```\n",
    "1234567890. not a list\n- [ ]\n- [?] no\n-  two spaces\n*\tstar tab\n",
};

}  // namespace

TEST(RoundTrip, HandWrittenNotesAndCommonMarkExamples) {
  for (const char* note : kHandWritten) EXPECT_TRUE(keeps_every_byte(note));
  for (const char* example : mt::kCommonMarkExamples) EXPECT_TRUE(keeps_every_byte(example));
}

TEST(RoundTrip, RepositoryMarkdownFiles) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  const fs::path root = TOVEL_SOURCE_DIR;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with("build") || name.starts_with("."))) {
      // Must run before the iterator advances, or the walk would already be inside the directory.
      // The root's own name is not tested, since iteration starts with its children.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".md") continue;
    // Binary mode keeps CRLF from being translated on Windows, which would hide those bytes from
    // the comparison.
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(keeps_every_byte(text)) << it->path();
    ++files;
  }
  // Without this a wrong root would let the test pass with nothing read.
  EXPECT_GE(files, 1u) << "the repository's README.md was not found";
}

TEST(RoundTrip, GeneratedNotes) {
  mt::Rng rng(7);
  for (int i = 0; i < 300; ++i) {
    const auto note = mt::generate_note(rng, 200 + rng.below(4000));
    ASSERT_TRUE(keeps_every_byte(note));
  }
}

TEST(RoundTrip, HundredThousandRandomInputs) {
  mt::Rng rng(20240501);
  for (int i = 0; i < 100000; ++i) {
    const auto input = mt::random_input(rng, 48);
    ASSERT_TRUE(keeps_every_byte(input)) << "input #" << i;
  }
}

TEST(RoundTrip, PathologicalNestingStaysLinear) {
  // Deep containers and long unclosed constructs; each would be slow with a quadratic pass.
  for (const std::string unit : {"> ", "- ", "[^a]: ", "  ", "`", "$", "<div>\n", "```\n", "| a |\n", "*"}) {
    // Units without a newline pile up on a single line: "> " makes 100000 quote markers in a row.
    std::string text;
    while (text.size() < 200000) text += unit;
    text += "\nx\n";
    // The same unit spread over many lines instead: "> x\n" is 4 bytes, so this gives 50000 short
    // lines.
    std::string lines;
    while (lines.size() < 200000) lines += unit + "x\n";
    EXPECT_TRUE(keeps_every_byte(text));
    EXPECT_TRUE(keeps_every_byte(lines));
  }
}
