/*
 * Checks the basic value helpers of the document model: the content hash, page name normalisation,
 * task state tokens, and the two functions that look at or complete the line ending of a parsed
 * block. Each test builds its input by hand, so nothing here depends on the parser.
 */
#include <gtest/gtest.h>

#include "components/markdown/model.hpp"

namespace md = tovel::markdown;

TEST(ContentHash, IsFnv1a64InSixteenHexDigits) {
  // With no input the hash is the FNV-1a starting value itself.
  EXPECT_EQ(md::content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(md::content_hash("abc"), "e71fa2190541574b");
  // Zero padding: the hash of "a" starts with hex digits that must all be printed.
  EXPECT_EQ(md::content_hash("a"), "af63dc4c8601ec8c");
  // The explicit length is needed: built from a plain literal the view would be empty and hash
  // like the first case.
  EXPECT_EQ(md::content_hash(std::string_view("\0", 1)), "af63bd4c8601b7df");
}

TEST(NormalizePage, TrimsUnicodeWhiteSpaceAndLowercasesFully) {
  EXPECT_EQ(md::normalize_page(" Été "), "été");
  EXPECT_EQ(md::normalize_page("ÀB"), "àb");
  EXPECT_EQ(md::normalize_page("\u3000Page\u00A0"), "page");
  // Full mapping, not per-code-point simple mapping: İ lowercases to i + combining dot.
  EXPECT_EQ(md::normalize_page("İ"), "i\u0307");
  // The last sigma takes its word-final form, so lowercasing has to look at the neighbours of a
  // letter.
  EXPECT_EQ(md::normalize_page("ΣΑΣ"), "σας");
}

TEST(TaskState, TokensRoundTripAndAreCaseSensitive) {
  for (auto s : {md::TaskState::Todo, md::TaskState::Now, md::TaskState::Done, md::TaskState::Cancelled}) {
    EXPECT_EQ(md::TaskState::from_token(md::TaskState(s).token()), md::TaskState(s));
  }
  EXPECT_EQ(md::TaskState::from_token("cancelled"), md::TaskState(md::TaskState::Cancelled));
  EXPECT_FALSE(md::TaskState::from_token("Todo"));
  EXPECT_FALSE(md::TaskState::from_token(""));
}

TEST(ParsedBlock, EndsWithNewlineLooksAtSuffixThenText) {
  md::ParsedBlock para;
  para.suffix = "\n";
  EXPECT_TRUE(md::ends_with_newline(para));
  md::ParsedBlock raw;
  raw.block.kind = md::BlockKind::Raw;
  raw.block.text = "a\n";
  EXPECT_TRUE(md::ends_with_newline(raw));
  // A suffix that is not empty decides alone, even though the text still ends with a newline.
  raw.suffix = "x";
  EXPECT_FALSE(md::ends_with_newline(raw));
  EXPECT_FALSE(md::ends_with_newline(md::ParsedBlock{}));
}

TEST(ParsedBlock, CloseCodeTextAddsTheDocumentsLineEndingToCodeOnly) {
  md::ParsedBlock code;
  code.block.kind = md::BlockKind::Code;
  code.block.text = "x";
  md::close_code_text(code, true);
  EXPECT_EQ(code.block.text, "x\r\n");
  // A second call must add nothing, and the ending already there stays as it is even when the
  // other style is asked for.
  md::close_code_text(code, false);
  EXPECT_EQ(code.block.text, "x\r\n");
  md::ParsedBlock para;
  para.block.text = "x";
  md::close_code_text(para, false);
  EXPECT_EQ(para.block.text, "x");
  md::ParsedBlock empty_code;
  empty_code.block.kind = md::BlockKind::Code;
  md::close_code_text(empty_code, false);
  // Empty code stays empty, as an added ending would turn it into one blank line.
  EXPECT_EQ(empty_code.block.text, "");
}
