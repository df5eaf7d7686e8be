#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/sync_mappings/align.hpp"
#include "components/sync_mappings/lcs.hpp"
#include "fixtures.hpp"

namespace tovel::sync_mappings {
namespace {

using testing::Device;
using testing::Line;

std::vector<BaseBlock> base_of(const std::string& text) { return Device(1, text).mapping.base; }

std::vector<NewBlock> news_of(const std::string& text) {
    std::vector<NewBlock> out;
    for (const auto& b : Device(1, text).mapping.base) out.push_back(NewBlock{b.rendered, {b.label, b.text, "", ""}});
    return out;
}

// Per new block, the base index it took, or -1.
std::vector<int> taken(const Alignment& al) {
    std::vector<int> out;
    for (const auto& o : al.old_index) out.push_back(o ? static_cast<int>(*o) : -1);
    return out;
}

// Where the middle of a page fits the table, alignment gives the pairs it always gave: the
// expected lists were recorded from the alignment before large pages got their own fallback.
TEST(BlockAlignment, PagesWhoseMiddleFitsTheTableAlignAsBefore) {
    struct Case {
        std::string birth;
        std::string edited;
        std::vector<int> taken;
        bool front_matter = false;
    };
    const Case cases[] = {
        {"- a\n- b\n- c\n- d\n", "- a\n- c\n- b\n- d\n", {0, 2, 1, 3}},
        {"- the quick brown fox\n- end\n", "- the quick red fox\n- the quick brown fix\n- end\n", {-1, 0, 1}},
        {"- a\n- something\n- c\n", "- a\n- else entirely\n- c\n", {0, 1, 2}},
        {"x\n---\na: 1\n---\n", "---\na: 1\n---\nx\n", {-1, 0}, true},
        {"- [ ] task one\n- b\n- c\n- [ ] other\n", "- b\n- c\n- [x] task one\n- [ ] other\n", {1, 2, 0, 3}},
        {"- x\n- y\n- x\n- z\n- x\n", "- x\n- z\n- x\n- y\n- x\n- w\n", {0, 3, 4, 1, 2, -1}},
        {"# Title\n\nFirst paragraph here.\n\n## Section\n\nSecond paragraph text.\n\n- item one\n- item two\n",
         "# Title!\n\nFirst paragraph here, extended.\n\n- item two\n\n## Section\n\nNew paragraph.\n\nSecond "
         "paragraph text.\n\n- item one\n",
         {0, 1, 2, 3, 9, -1, 4, 5, -1, -1, 6, 7, 8}},
        {"- one\n  - nested a\n  - nested b\n- two\n- three\n", "- two\n  - nested b\n- one\n  - nested a\n- three more\n",
         {3, 2, 0, 1, 4}},
        {"para one\n\npara two\n\npara three\n", "para three\n\npara one changed\n\nbrand new\n\npara two\n",
         {4, 1, 0, 3, -1, -1, 2}},
        {"- keep\n- old words here\n- keep\n- more old words\n",
         "- keep\n- more old words, now longer\n- keep\n- old words here too\n", {0, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        const Alignment al = align_blocks(base_of(c.birth), news_of(c.edited));
        EXPECT_EQ(taken(al), c.taken) << c.edited;
        EXPECT_EQ(al.front_matter_fresh, c.front_matter) << c.edited;
    }

    // 1,600 blocks: the whole rest is too large for a table, the middle without the common
    // suffix fits. One block deleted, one inserted, two edited in place.
    auto lines = testing::long_page(1600);
    const std::string birth = testing::render(lines);
    lines[0].text += " (edited)";
    lines[150].text += " (edited)";
    lines.erase(lines.begin() + 300);
    lines.insert(lines.begin() + 401, Line{0, "- ", "inserted"});
    std::vector<int> expected;
    for (int n = 0; n < 1600; ++n) expected.push_back(n < 300 ? n : n <= 400 ? n + 1 : n == 401 ? -1 : n);
    EXPECT_EQ(taken(align_blocks(base_of(birth), news_of(testing::render(lines)))), expected);
}

// Edits near both ends of a long page leave no common prefix or suffix, and the middle is far
// too large for a table: every unchanged block still keeps its identity, in order.
TEST(BlockAlignment, EditsAtBothEndsOfALongPageKeepEveryBlock) {
    struct Case {
        const char* what;
        bool (*changed)(std::size_t i, std::size_t count);
    };
    const Case cases[] = {
        // Each changed block is alone between unchanged ones.
        {"first, last and every tenth", [](std::size_t i, std::size_t n) { return i % 10 == 0 || i + 1 == n; }},
        // Two changed blocks per gap, and too many candidates for one similar-text comparison of
        // the whole page: the similar-text rule pairs them within their gap.
        {"two of every four", [](std::size_t i, std::size_t) { return i % 4 < 2; }},
    };
    constexpr std::size_t kBlocks = 3000;
    const std::vector<Line> lines = testing::long_page(kBlocks);
    const auto base = base_of(testing::render(lines));
    for (const Case& c : cases) {
        std::vector<Line> edited = lines;
        for (std::size_t i = 0; i < kBlocks; ++i) {
            if (c.changed(i, kBlocks)) edited[i].text += " (edited)";
        }
        const Alignment al = align_blocks(base, news_of(testing::render(edited)));
        std::vector<int> expected(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) expected[i] = static_cast<int>(i);
        EXPECT_EQ(taken(al), expected) << c.what;
    }
}

// The fallback of the in-order match on interned sequences too long for a table: pairs ascend
// on both sides and join equal elements, unique elements anchor, and runs of a repeated element
// that occurs equally often on both sides stay in order.
TEST(LcsTables, LongSequencesAreMatchedInOrderInBoundedMemory) {
    auto check = [](const KeySeq& a, const KeySeq& b) {
        const std::vector<IndexPair> pairs = anchored_key_match(a, b);
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            EXPECT_EQ(a[pairs[k].first], b[pairs[k].second]);
            if (k > 0) {
                EXPECT_LT(pairs[k - 1].first, pairs[k].first);
                EXPECT_LT(pairs[k - 1].second, pairs[k].second);
            }
        }
        return pairs.size();
    };
    constexpr std::uint32_t kN = 3000;
    KeySeq unique(kN);
    for (std::uint32_t i = 0; i < kN; ++i) unique[i] = i;
    KeySeq changed = unique;
    for (std::uint32_t i = 0; i < kN; i += 10) changed[i] = kN + i;
    changed.back() = 2 * kN;
    EXPECT_EQ(check(unique, changed), kN - kN / 10 - 1);

    KeySeq reversed(unique.rbegin(), unique.rend());
    EXPECT_EQ(check(unique, reversed), 1u);

    // No element is unique: a run of one repeated element between different ends.
    KeySeq blanks_a(kN, 7);
    KeySeq blanks_b(kN, 7);
    blanks_a.front() = 1;
    blanks_a.back() = 2;
    blanks_b.front() = 3;
    blanks_b.back() = 4;
    EXPECT_EQ(check(blanks_a, blanks_b), kN - 2);
}

}  // namespace
}  // namespace tovel::sync_mappings
