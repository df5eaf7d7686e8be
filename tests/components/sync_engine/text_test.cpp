#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_engine/text.hpp"

namespace tovel::sync_engine {
namespace {

ElemId E(std::uint64_t actor, std::uint64_t counter) { return ElemId{ActorId{actor}, counter}; }

struct Ins {
    ElemId id;
    std::optional<ElemId> parent;
    Side side;
    char32_t ch;
};

std::string visible_string_of(const std::vector<Ins>& order) {
    Text t;
    for (const auto& i : order) {
        auto ok = integrate_text_insert(t, i.id, i.parent, i.side, i.ch);
        EXPECT_TRUE(ok.has_value()) << ok.error().message;
    }
    return t.visible_string();
}

TEST(TextTest, ChainReadsInOrder) {
    EXPECT_EQ(visible_string_of({{E(1, 0), std::nullopt, Side::Right, 'a'},
                                 {E(1, 1), E(1, 0), Side::Right, 'b'},
                                 {E(1, 2), E(1, 1), Side::Right, 'c'}}),
              "abc");
}

// Two devices type at the start concurrently; each run is a chain of right children. Any
// integration order in which parents come before children gives the same text.
TEST(TextTest, ConcurrentStartRunsConvergeInEveryOrder) {
    std::vector<Ins> ops = {{E(5, 0), std::nullopt, Side::Right, 'x'},
                            {E(5, 1), E(5, 0), Side::Right, 'y'},
                            {E(9, 0), std::nullopt, Side::Right, 'a'},
                            {E(9, 1), E(9, 0), Side::Right, 'b'}};
    std::vector<int> idx = {0, 1, 2, 3};
    int orders = 0;
    do {
        auto pos = [&](int k) { return std::find(idx.begin(), idx.end(), k) - idx.begin(); };
        if (pos(1) < pos(0) || pos(3) < pos(2)) continue;  // child before parent is never integrated
        std::vector<Ins> order;
        for (int k : idx) order.push_back(ops[static_cast<std::size_t>(k)]);
        EXPECT_EQ(visible_string_of(order), "xyab");
        ++orders;
    } while (std::next_permutation(idx.begin(), idx.end()));
    EXPECT_EQ(orders, 6);
}

TEST(TextTest, LeftChildSitsBeforeItsAnchor) {
    // a b c as a chain, then X on the left of b: aXbc.
    EXPECT_EQ(visible_string_of({{E(1, 0), std::nullopt, Side::Right, 'a'},
                                 {E(1, 1), E(1, 0), Side::Right, 'b'},
                                 {E(1, 2), E(1, 1), Side::Right, 'c'},
                                 {E(2, 0), E(1, 1), Side::Left, 'X'}}),
              "aXbc");
}

TEST(TextTest, DeleteTombstonesAndStillAnchors) {
    Text t;
    ASSERT_TRUE(integrate_text_insert(t, E(1, 0), std::nullopt, Side::Right, 'a'));
    ASSERT_TRUE(integrate_text_insert(t, E(1, 1), E(1, 0), Side::Right, 'b'));
    ASSERT_TRUE(integrate_text_insert(t, E(1, 2), E(1, 1), Side::Right, 'c'));
    ASSERT_TRUE(integrate_text_delete(t, E(1, 1)));
    EXPECT_EQ(t.visible_string(), "ac");
    ASSERT_TRUE(integrate_text_delete(t, E(1, 1)));  // a second delete changes nothing
    EXPECT_EQ(t.visible_string(), "ac");

    const auto records = t.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], (TextRecord{E(1, 1), E(1, 0), Side::Right, U'b', true}));

    // Landing right after the deleted b: before c, on c's free left side.
    const Anchor anchor = t.insertion_anchor(E(1, 1));
    EXPECT_EQ(anchor, (Anchor{E(1, 2), Side::Left}));
    ASSERT_TRUE(integrate_text_insert(t, E(2, 0), anchor.parent, anchor.side, 'Z'));
    EXPECT_EQ(t.visible_string(), "aZc");
}

TEST(TextTest, InsertionAnchorCases) {
    Text empty;
    EXPECT_EQ(empty.insertion_anchor(std::nullopt), (Anchor{std::nullopt, Side::Right}));

    // First element is a deleted x with a left child y.
    Text t;
    ASSERT_TRUE(integrate_text_insert(t, E(1, 0), std::nullopt, Side::Right, 'x'));
    ASSERT_TRUE(integrate_text_insert(t, E(2, 0), E(1, 0), Side::Left, 'y'));
    ASSERT_TRUE(integrate_text_delete(t, E(1, 0)));
    EXPECT_EQ(t.insertion_anchor(std::nullopt), (Anchor{E(2, 0), Side::Left}));
    // After the last element: hang on its right.
    EXPECT_EQ(t.insertion_anchor(E(1, 0)), (Anchor{E(1, 0), Side::Right}));
}

TEST(TextTest, RefusesMalformedInsertsAndLeavesTextUnchanged) {
    Text t;
    ASSERT_TRUE(integrate_text_insert(t, E(1, 0), std::nullopt, Side::Right, 'a'));

    auto left_start = integrate_text_insert(t, E(1, 1), std::nullopt, Side::Left, 'b');
    ASSERT_FALSE(left_start);
    EXPECT_EQ(left_start.error().message, "a document-start insert must anchor Side::Right (malformed op)");

    auto dup = integrate_text_insert(t, E(1, 0), std::nullopt, Side::Right, 'z');
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message,
              "duplicate element id ElemId { actor: ActorId(1), counter: 0 } in a block's sequence "
              "(malformed op stream)");

    auto orphan = integrate_text_insert(t, E(1, 2), E(7, 7), Side::Right, 'c');
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "a text insert integrates only once its parent is present");

    auto missing = integrate_text_delete(t, E(3, 3));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "a text delete integrates only once its element is present");

    EXPECT_EQ(t.visible_string(), "a");
    EXPECT_EQ(t.size(), 1u);
}

TEST(TextTest, RecordsRebuildTheSameText) {
    Text t;
    ASSERT_TRUE(integrate_text_insert(t, E(1, 0), std::nullopt, Side::Right, 'h'));
    ASSERT_TRUE(integrate_text_insert(t, E(1, 1), E(1, 0), Side::Right, 'e'));
    ASSERT_TRUE(integrate_text_insert(t, E(2, 0), E(1, 1), Side::Left, U'é'));
    ASSERT_TRUE(integrate_text_insert(t, E(2, 1), E(1, 1), Side::Right, 'l'));
    ASSERT_TRUE(integrate_text_insert(t, E(3, 0), E(1, 1), Side::Right, 'o'));
    ASSERT_TRUE(integrate_text_insert(t, E(0, 4), std::nullopt, Side::Right, '>'));
    ASSERT_TRUE(integrate_text_delete(t, E(1, 1)));

    const auto records = t.records();
    Text rebuilt;
    for (const auto& r : records) {
        ASSERT_TRUE(integrate_text_insert(rebuilt, r.id, r.parent, r.side, r.ch));
        if (r.deleted) {
            ASSERT_TRUE(integrate_text_delete(rebuilt, r.id));
        }
    }
    EXPECT_EQ(rebuilt.visible_string(), t.visible_string());
    EXPECT_EQ(rebuilt.records(), records);
    EXPECT_EQ(t.visible_string(), ">hélo");
    // Parents come before children; among children, left ones first.
    EXPECT_EQ(records[0].id, E(0, 4));
    EXPECT_EQ(records[3].id, E(2, 0));
}

TEST(TextTest, LongChainWalksWithoutRecursion) {
    Text t;
    std::optional<ElemId> prev;
    for (std::uint64_t i = 0; i < 100000; ++i) {
        ASSERT_TRUE(integrate_text_insert(t, E(1, i), prev, Side::Right, static_cast<char32_t>('a' + i % 26)));
        prev = E(1, i);
    }
    const auto v = t.visible();
    ASSERT_EQ(v.size(), 100000u);
    EXPECT_EQ(v.back().id, E(1, 99999));
    EXPECT_EQ(t.records().size(), 100000u);
}

TEST(Utf8Test, DecodesStrictly) {
    EXPECT_EQ(decode_utf8("aé€😀"), std::u32string(U"aé€😀"));
    EXPECT_FALSE(decode_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(decode_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(decode_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(decode_utf8("\xE2\x82"));          // truncated
    std::string back;
    for (char32_t c : U"aé€😀") if (c) append_utf8(back, c);
    EXPECT_EQ(back, "aé€😀");
}

}  // namespace
}  // namespace tovel::sync_engine
