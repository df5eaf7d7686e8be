/*
 * Checks the conversion between a 32-byte recovery seed and its 24 words in both directions.
 * Published BIP-39 vectors fix the exact words, and seeded random seeds then test the round trip.
 * The remaining tests feed the parser altered lists, where word count, word lookup and checksum
 * can each be the reason to refuse. The split and join helpers only move between the word list and
 * one line of text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "components/sync_protocol/recovery_words.hpp"
#include "seal_fixtures.hpp"

namespace tovel::sync_protocol {
namespace {

using testing::filled;
using testing::unhex;

// Reading with the stream operator skips runs of white space, so no empty words come out.
std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(RecoveryWordList, IsTheCheckedBip39EnglishList) {
  const auto& list = recovery_word_list();
  EXPECT_EQ(list.front(), "abandon");
  EXPECT_EQ(list[102], "art");
  EXPECT_EQ(list.back(), "zoo");
  // Searches for a neighbouring pair that is not strictly ascending. Finding none proves both that
  // the list is sorted and that no word occurs twice.
  EXPECT_TRUE(std::adjacent_find(list.begin(), list.end(),
                                 [](std::string_view a, std::string_view b) { return !(a < b); }) == list.end());
}

// The BIP-39 reference vectors for 256 bits of entropy.
TEST(RecoveryKitWords, MatchBip39Vectors) {
  struct Case {
    Bytes seed;
    std::string words;
  };
  // Writes n copies, each with a space after it, and then the last word: 23 + 1 gives the 24 words
  // of a kit.
  const auto repeat = [](const std::string& word, int n, const std::string& last) {
    std::string out;
    for (int i = 0; i < n; ++i) out += word + " ";
    return out + last;
  };
  const Case cases[] = {
      {Bytes(32, 0x00), repeat("abandon", 23, "art")},
      {Bytes(32, 0x7f),
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
       "legal winner thank year wave sausage worth title"},
      {Bytes(32, 0x80),
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic "
       "avoid letter advice cage absurd amount doctor acoustic bless"},
      {Bytes(32, 0xff), repeat("zoo", 23, "vote")},
      {unhex("68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c"),
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel "
       "tennis maple dilemma loan word shrug inflict delay length"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own seed, which lives as long as the array.
    const KeyView seed(c.seed.data(), 32);
    EXPECT_EQ(join(recovery_kit_words(seed)), c.words);
    const auto parsed = parse_recovery_kit_words(split(c.words));
    ASSERT_TRUE(parsed) << c.words;
    EXPECT_TRUE(*parsed == Key32(seed));
  }
  // The checksum is the first byte of the seed's SHA-256. For the zero seed the last word's index
  // is three zero bits followed by 0x66, which is 102, the position of "art" in the list.
  EXPECT_EQ(recovery_kit_checksum(filled<32>(0)), 0x66);
}

TEST(RecoveryKitWords, RoundTripForManySeeds) {
  // The fixed start value gives the same 300 seeds on each run, so a failure can be repeated.
  testing::SeededBytes random(7);
  for (int i = 0; i < 300; ++i) {
    const auto seed = fresh_key(random);
    ASSERT_TRUE(seed);
    const auto words = recovery_kit_words(*seed);
    ASSERT_EQ(words.size(), kRecoveryWordCount);
    const auto back = parse_recovery_kit_words(words);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *seed);
  }
}

TEST(ParseRecoveryKitWords, TrimsWhiteSpaceButKeepsCase) {
  auto words = recovery_kit_words(filled<32>(0x7f));
  auto spaced = words;
  // White space at the ends of single words is dropped, both ASCII and Unicode, but each word must
  // still be in its own element.
  spaced[0] = "  " + spaced[0] + "\t";
  spaced[23] = "\xE3\x80\x80" + spaced[23] + "\n";  // ideographic space
  EXPECT_TRUE(parse_recovery_kit_words(spaced));

  auto upper = words;
  // Turns "year" into "YEAR". The subtraction works because the list words here are lower-case
  // ASCII letters.
  std::transform(upper[3].begin(), upper[3].end(), upper[3].begin(), [](char c) { return c - 'a' + 'A'; });
  EXPECT_FALSE(parse_recovery_kit_words(upper));
  auto inner = words;
  inner[5] = "wa ve";
  EXPECT_FALSE(parse_recovery_kit_words(inner));
}

TEST(ParseRecoveryKitWords, RefusesWrongCountsUnknownWordsAndBadChecksums) {
  const auto seed = filled<32>(0x11);
  const auto words = recovery_kit_words(seed);
  // Confirms that the unchanged list parses, so each refusal below comes from the one change made
  // to it.
  ASSERT_TRUE(parse_recovery_kit_words(words));

  std::vector<std::string> short_list(words.begin(), words.end() - 1);
  EXPECT_FALSE(parse_recovery_kit_words(short_list));
  auto long_list = words;
  long_list.push_back("abandon");
  EXPECT_FALSE(parse_recovery_kit_words(long_list));
  EXPECT_FALSE(parse_recovery_kit_words({}));

  auto typo = words;
  typo[10] += "x";
  EXPECT_FALSE(parse_recovery_kit_words(typo));
  auto swapped = words;
  // Count and words all stay valid after the swap, so only the checksum can refuse it.
  std::swap(swapped[0], swapped[1]);
  // Swapping two equal words would change nothing, so they must differ for the next check to mean
  // anything.
  ASSERT_NE(swapped, words);
  EXPECT_FALSE(parse_recovery_kit_words(swapped));
  auto empty_word = words;
  empty_word[0] = "";
  EXPECT_FALSE(parse_recovery_kit_words(empty_word));

  // Every possible last word for the all-zero seed's first 23 words.
  auto zero = recovery_kit_words(filled<32>(0));
  int accepted = 0;
  for (std::string_view last : recovery_word_list()) {
    // Only the last slot changes, so the first 23 words keep fixing 253 bits of the seed.
    zero[23] = std::string(last);
    if (parse_recovery_kit_words(zero)) ++accepted;
  }
  // The last word holds 3 seed bits and the 8 checksum bits: exactly 8 of the 2048 words
  // give a valid kit, one per value of those 3 bits, each with its own checksum.
  EXPECT_EQ(accepted, 8);
}

}  // namespace
}  // namespace tovel::sync_protocol
