/*
 * Checks the splices that turn one block text into another. Positions and removal counts are in
 * characters of the old text, and the tests replay the splices to show that they yield the new
 * text. Small texts are pinned to exact splices, while long ones check that the result stays local
 * when the texts are too large for one character table. The last test covers the table itself and
 * its size limit.
 */
#include <gtest/gtest.h>

#include "components/sync_mappings/mapping.hpp"
#include "components/sync_mappings/text_diff.hpp"

namespace tovel::sync_mappings {
namespace {

using S = std::vector<TextSplice>;

// Applies splices given in old-text coordinates.
std::string apply_splices(std::string_view old_text, const S& splices) {
    const std::u32string old = to_chars(old_text);
    std::u32string out;
    // First old character not yet copied. The splices must be in order and must not overlap, or
    // the unsigned subtraction below would wrap. For "ab" to "ba", the first splice drops a and
    // moves this to 1, the second copies b and adds a.
    std::size_t at = 0;
    for (const TextSplice& s : splices) {
        out.append(old, at, s.position - at);
        out += to_chars(s.insert);
        at = s.position + s.remove;
    }
    out.append(old, at);
    return from_chars(out);
}

TEST(BlockTextDiff, SmallCases) {
    struct Case {
        const char* old_text;
        const char* new_text;
        S expected;
    } cases[] = {
        {"same", "same", {}},
        {"abc", "aXc", {{1, 1, "X"}}},
        {"abc", "abcd", {{3, 0, "d"}}},
        {"abc", "xyz", {{0, 3, "xyz"}}},
        {"ab", "ba", {{0, 1, ""}, {2, 0, "a"}}},
        {"a😀b", "a😁b", {{1, 1, "😁"}}},
        {"one two three", "One two threE", {{0, 1, "O"}, {12, 1, "E"}}},
        {"", "new", {{0, 0, "new"}}},
        {"old", "", {{0, 3, ""}}},
    };
    // The exact lists also pin ties: "ab" to "ba" keeps b and moves a, though keeping a would be
    // just as short.
    for (const Case& c : cases) {
        const S got = block_text_splices(c.old_text, c.new_text);
        EXPECT_EQ(got, c.expected) << c.old_text << " -> " << c.new_text;
        EXPECT_EQ(apply_splices(c.old_text, got), c.new_text);
    }
}

// The multiplier shares no factor with the modulus, so up to 100003 words are all different and
// each has one possible match. The numbers run 0, 7919, 15838 and so on.
std::string words(std::size_t n, std::string_view stem) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(stem) + std::to_string(i * 7919 % 100003) + " ";
    return out;
}

TEST(BlockTextDiff, LongSingleLineTextsAreComparedWordByWord) {
    // Two changed places far apart keep the middle too large for one character table.
    std::string old_text = "head " + words(1000, "w") + "tail";
    std::string new_text = "HEAD " + words(1000, "w") + "TAIL";
    const S got = block_text_splices(old_text, new_text);
    EXPECT_EQ(apply_splices(old_text, got), new_text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (TextSplice{0, 4, "HEAD"}));
    EXPECT_EQ(got[1].insert, "TAIL");
}

TEST(BlockTextDiff, LongMultiLineTextsGoLineThenWord) {
    std::string old_text;
    std::string new_text;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "line " + std::to_string(i) + " " + words(3, "v") + "\n";
        old_text += line;
        new_text += i == 10 ? "line 10 CHANGED " + words(3, "v") + "\n" : line;
        if (i == 390) new_text += "inserted line\n";
    }
    // Different first and last characters keep a shared prefix or suffix from being trimmed away,
    // so the full length has to be compared.
    old_text = "X" + old_text + "Y";
    new_text = "Z" + new_text + "W";
    const S got = block_text_splices(old_text, new_text);
    EXPECT_EQ(apply_splices(old_text, got), new_text);
    // Local splices only: nothing near the whole text is replaced.
    std::size_t removed = 0;
    // Only X and Y must go, as the other changes are insertions. The limit leaves room for
    // replacing a whole word around them.
    for (const auto& s : got) removed += s.remove;
    EXPECT_LT(removed, 20u);
}

TEST(BlockTextDiff, PathologicalStretchFallsBackToOneTrimmedSplice) {
    // A single-line stretch of one token on each side, far too large for a table.
    const std::string old_text = "a" + std::string(3000, 'x') + "b" + std::string(3000, 'y');
    const std::string new_text = "c" + std::string(3000, 'y') + "d" + std::string(3000, 'x');
    // Each side has 6002 characters without a space or line break, and the ends differ, so neither
    // splitting nor trimming makes the problem smaller.
    const S got = block_text_splices(old_text, new_text);
    EXPECT_EQ(apply_splices(old_text, got), new_text);
    ASSERT_EQ(got.size(), 1u);
}

TEST(LcsTables, FormsAndBound) {
    // Nothing matches here because the first checks are about size alone: 2000 by 1000 cells fit
    // and one more row does not, yet a single row may be far longer.
    auto eq = [](std::size_t, std::size_t) { return false; };
    EXPECT_TRUE(LcsTable::build(2000, 1000, eq).has_value());
    EXPECT_FALSE(LcsTable::build(2001, 1000, eq).has_value());
    EXPECT_EQ(LcsTable::build(1, 5000000, eq)->form(), LcsTable::Form::SingleLeft);
    const std::string a = "x";
    const std::string b = "axbxc";
    auto t = LcsTable::build(1, 5, [&](std::size_t i, std::size_t j) { return a[i] == b[j]; });
    // An entry is the longest match of what remains from both indexes on. The x at index 3 still
    // counts from 3, but from 4 only c is left.
    EXPECT_EQ(t->at(0, 0), 1u);
    EXPECT_EQ(t->at(0, 3), 1u);
    EXPECT_EQ(t->at(0, 4), 0u);
    // The product does not fit in a size_t, and the bound must refuse it all the same.
    EXPECT_FALSE(within_table_bound(SIZE_MAX, 3));
}

}  // namespace
}  // namespace tovel::sync_mappings
