/*
 * Pins down the text helpers by example: which code points count as white space, letters or
 * digits, how UTF-8 is decoded and encoded, and how trimming, case mapping, composition and word
 * lookup treat their input. The tests share no state and pass literals straight to free functions,
 * so each expectation stands alone.
 */
#include <gtest/gtest.h>

#include "components/unicode/ascii.hpp"
#include "components/unicode/unicode.hpp"

namespace u = tovel::unicode;

TEST(Unicode, WhiteSpaceIsExactlyTheTwentyFiveCodePoints) {
  std::size_t count = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) count += u::is_white_space(cp) ? 1 : 0;
  // The total alone would still pass if one code point were swapped for another, so the checks
  // below also pin two members and two near misses.
  EXPECT_EQ(count, 25u);
  EXPECT_TRUE(u::is_white_space(0x85));
  EXPECT_TRUE(u::is_white_space(0x3000));
  EXPECT_FALSE(u::is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(u::is_white_space(0x180E));
}

TEST(Unicode, DecodeHandlesIllFormedBytes) {
  EXPECT_EQ(u::decode_utf8("é", 0).cp, 0xE9u);
  EXPECT_EQ(u::decode_utf8("é", 0).len, 2u);
  // A lead byte with nothing after it yields a length of 1, so a loop advancing by `len` still
  // moves on and stays within the text.
  EXPECT_EQ(u::decode_utf8("\xc3", 0).len, 1u);            // truncated
  EXPECT_EQ(u::decode_utf8("\xc0\x80", 0).cp, 0xFFFDu);    // overlong
  EXPECT_EQ(u::decode_utf8("\xed\xa0\x80", 0).cp, 0xFFFDu);  // surrogate
  EXPECT_EQ(u::decode_utf8("\xf0\x9f\x98\x80", 0).cp, 0x1F600u);
  // 日 takes bytes 1 to 3, so stepping back from 4 passes two continuation bytes to reach its lead
  // at 1. The stray 0x80 below has no lead and counts as its own character instead of joining the
  // "a".
  EXPECT_EQ(u::prev_char_start("a日", 4), 1u);
  EXPECT_EQ(u::prev_char_start("a\x80", 2), 1u);
  std::string out;
  u::append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(Unicode, TrimCaseAndNormalisation) {
  EXPECT_EQ(u::trim_white_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(u::trim_white_space(" \t "), "");
  EXPECT_EQ(u::to_lower_full("ÀB"), "àb");
  EXPECT_EQ(u::to_lower_full("ABC"), "abc");
  // Lowercasing can lengthen text: the two bytes of İ become three, an i plus a combining dot, so
  // output cannot be sized from input.
  EXPECT_EQ(u::to_lower_full("İ"), "i\u0307");
  EXPECT_EQ(u::to_nfc("e\u0301"), "é");
  EXPECT_TRUE(u::is_alphanumeric(U'é'));
  EXPECT_TRUE(u::is_alphanumeric(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(u::is_alphanumeric(U'½'));  // other number
  EXPECT_FALSE(u::is_alphanumeric(U'-'));
  EXPECT_FALSE(u::is_alphanumeric(U'😀'));
}

TEST(Unicode, UpperCaseAndTheAlphabeticProperty) {
  EXPECT_EQ(u::to_upper_full("àb"), "ÀB");
  EXPECT_EQ(u::to_upper_full("ß"), "SS");  // one character becomes two
  EXPECT_EQ(u::to_upper_full(","), ",");
  EXPECT_TRUE(u::is_alphabetic(U'q'));
  EXPECT_TRUE(u::is_alphabetic(U'é'));
  EXPECT_TRUE(u::is_alphabetic(U'ª'));
  EXPECT_FALSE(u::is_alphabetic(U'1'));
  EXPECT_FALSE(u::is_alphabetic(U'٣'));  // a digit is alphanumeric but not alphabetic
  EXPECT_FALSE(u::is_alphabetic(U'_'));
}

// A word of a space-separated list matches whole, never as a prefix, suffix or part of a word.
TEST(Ascii, HoldsWordOnlyAsAWholeWordOfTheList) {
  struct Case {
    std::string_view list, word;
    bool held;
  };
  // A plain substring search would wrongly accept "ex-embed-rows" (match at 0, followed by "s")
  // and "x-ex-embed-row" (match at 2, preceded by "-"). Doubled or trailing spaces must not hide a
  // word, and case counts.
  for (const Case& c : std::initializer_list<Case>{
           {"EGL_KHR_a EGL_MESA_query_driver EGL_KHR_b", "EGL_MESA_query_driver", true},
           {"EGL_MESA_query_driver", "EGL_MESA_query_driver", true},
           {"ex-row ex-embed-row", "ex-embed-row", true},
           {"ex-embed-rows", "ex-embed-row", false},
           {"x-ex-embed-row", "ex-embed-row", false},
           {"ex-embed", "ex-embed-row", false},
           {"a  b", "b", true},
           {"a b ", "b", true},
           {"", "a", false},
           {"A", "a", false},
       }) {
    EXPECT_EQ(tovel::holds_word(c.list, c.word), c.held) << '"' << c.list << "\" holds \"" << c.word << '"';
  }
}
