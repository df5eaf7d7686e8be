// Cleaning transcript text so that it cannot change the structure of the note it lands in.
#include "features/voice/transcript/clean.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tovel::voice {
namespace {

// Checks the cleaner with a table of exact results and with seeded random text. Both routes also
// pass the result to reads_back_as_plain_text, so the cleaner and the checker have to agree on
// what plain text is. An empty optional stands for text of which nothing is left after cleaning.
// The segment test then shows the same cleaning applied to one field of a larger value.
struct CleanCase {
  std::string input;
  std::optional<std::string> expect;
};

TEST(CleanTranscriptText, Cases) {
  // Control characters turn into spaces and runs are not collapsed: in "one\ntwo\x1b three" the
  // escape byte becomes a space beside the existing one, giving two. Only a caret word at the very
  // end is escaped, so "x ^ab ^cd" changes at ^cd alone.
  const std::vector<CleanCase> cases = {
      {"  a plain sentence.\t", "a plain sentence."},
      {"\x01 \t\r\n \x7f \xc2\x85", std::nullopt},
      {"", std::nullopt},
      {"one\ntwo\x1b three", "one two  three"},
      {"see [[Page]] now", "see ((Page)) now"},
      {"half ]] a [link", "half )) a (link"},
      {"a [b] and (c)", "a [b] and (c)"},
      {"ends ^abc", "ends \\^abc"},
      {"ends ^ab12", "ends \\^ab12"},
      {"ends ^ABC", "ends ^ABC"},
      {"ends ^ab-c", "ends ^ab-c"},
      {"x ^ab ^cd", "x ^ab \\^cd"},
      {"# heading", "\\# heading"},
      {"- item", "\\- item"},
      {"> quote", "\\> quote"},
      {"1. first", "\\1. first"},
      {"[ ] task", "\\[ ] task"},
      {"---", "\\---"},
      {"```", "\\```"},
      {"#tag stays", "#tag stays"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(clean_transcript_text(c.input), c.expect);
    if (c.expect) {
      EXPECT_TRUE(reads_back_as_plain_text(*c.expect));
    }
  }
}

TEST(CleanTranscriptText, ReadBackRefusesWhatAParserWouldReshape) {
  // These texts go to the checker raw, so it has to spot the markers itself. The escaped "\\# h"
  // in the second list passes where "# h" fails.
  for (const char* text : {"# h", "- x", "* x", "> q", "1) x", "[x] done", "***", "ends ^abc", "~~~", "<div>"}) {
    EXPECT_FALSE(reads_back_as_plain_text(text)) << text;
  }
  for (const char* text : {"plain words", "ends ^ABC", "a [b] c", "\\# h", "TODO buy milk"}) {
    EXPECT_TRUE(reads_back_as_plain_text(text)) << text;
  }
}

TEST(CleanSegment, KeepsEveryOtherFieldAndDropsEmptyText) {
  // The text needs both trimming and escaping, and the other fields hold distinct values, so a
  // lost or swapped one breaks the comparison.
  const TranscriptSegment segment{"  # Title ", 0.25f, 0.75f, 1'200, 4'560, true};
  const auto cleaned = clean_segment(segment);
  ASSERT_TRUE(cleaned);
  TranscriptSegment expected = segment;
  expected.text = "\\# Title";
  EXPECT_EQ(*cleaned, expected);
  EXPECT_FALSE(clean_segment(TranscriptSegment{" \t", std::nullopt, std::nullopt, 0, 10, false}));
}

// Random text made of the pieces that change a note's structure: whatever comes out is either
// nothing or a text that reads back as plain.
TEST(CleanTranscriptText, RandomTextCleansToNothingOrPlainText) {
  const std::vector<std::string> atoms = {
      "a", "word", " ", "  ", "\t", "\n", "\r", std::string(1, '\0'), "\x7f", "\xc2\x9f", "[", "]", "[[", "]]",
      "(", ")", " ^", "^", "ab1", "#", "# ", "- ", "* ", "+ ", "> ", "1. ", "2) ", "[ ] ", "[x] ", "---", "```",
      "-->", "$$", "<b>", "!", "![[", "|", "\\", "é", "\xe2\x80\xa8"};
  // A fixed seed with plain modulo, not a library distribution, gives the same texts on each run
  // and platform.
  std::mt19937 rng(20240611);
  std::size_t kept = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < length; ++i) text += atoms[rng() % atoms.size()];
    const auto cleaned = clean_transcript_text(text);
    if (!cleaned) continue;
    ++kept;
    EXPECT_TRUE(reads_back_as_plain_text(*cleaned)) << text;
    EXPECT_FALSE(cleaned->empty());
    // The explicit length 4 keeps the NUL in the search set; without it the string would end
    // before that byte.
    EXPECT_EQ(cleaned->find_first_of(std::string("\n\r\t\0", 4)), std::string::npos) << text;
  }
  EXPECT_GT(kept, 3000u);  // the property is not met by dropping everything
}

}  // namespace
}  // namespace tovel::voice
