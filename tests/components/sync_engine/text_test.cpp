/*
 * Tests the element tree behind one block's text, where each character hangs on the left or right
 * side of another element or on the right of the document start. A read takes an element's left
 * children, then the element, then its right children, with siblings in ascending id order, so any
 * arrival order with parents first gives one text. Deletes keep the element as a tombstone that
 * can still be an anchor. Several tests reach the same text by a second route and compare the two.
 * The last test covers the UTF-8 helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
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
    // x and a are siblings at the start, and actor 5 sorts before actor 9. A sibling is read with
    // its whole subtree before the next one, so the runs never interleave and the result is xy
    // then ab.
    std::vector<Ins> ops = {{E(5, 0), std::nullopt, Side::Right, 'x'},
                            {E(5, 1), E(5, 0), Side::Right, 'y'},
                            {E(9, 0), std::nullopt, Side::Right, 'a'},
                            {E(9, 1), E(9, 0), Side::Right, 'b'}};
    // Must start sorted, because next_permutation stops after the last order and would skip those
    // before its starting point.
    std::vector<int> idx = {0, 1, 2, 3};
    int orders = 0;
    do {
        auto pos = [&](int k) { return std::find(idx.begin(), idx.end(), k) - idx.begin(); };
        // In a do-while, continue jumps to the condition, so a skipped order still moves on to the
        // next permutation.
        if (pos(1) < pos(0) || pos(3) < pos(2)) continue;  // child before parent is never integrated
        std::vector<Ins> order;
        for (int k : idx) order.push_back(ops[static_cast<std::size_t>(k)]);
        EXPECT_EQ(visible_string_of(order), "xyab");
        ++orders;
    } while (std::next_permutation(idx.begin(), idx.end()));
    // Of the 4! = 24 orders, each of the two parent-first rules keeps half: 24 / 4 = 6. The count
    // shows that the filter has not dropped everything.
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
    // Hanging Z on b's right would make it a sibling of c, and as 1:2 sorts before 2:0 the text
    // would read acZ. The left side of c, the element that follows b, puts it where it was typed.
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
    // Reading order is y, then the deleted x. The start's first child is x, and its left side
    // leads down to y, which has nothing on its left, so the gap before everything is y's left
    // side.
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
    // visible_string alone would miss an element left behind as a tombstone, so the size is
    // checked too.
    EXPECT_EQ(t.size(), 1u);
}

// A run filled in one step must read, answer and take edits exactly as the same run inserted
// element by element: every query is compared before the first edit and after each one.
TEST(TextTest, FilledRunBehavesAsTheSameRunInsertedOneByOne) {
    const ElemId B0{ActorId::BASELINE, 0};
    const ElemId B1{ActorId::BASELINE, 1};
    const ElemId B3{ActorId::BASELINE, 3};
    const ElemId B4{ActorId::BASELINE, 4};
    struct Edit {
        bool del;
        ElemId id;
        std::optional<ElemId> parent;
        Side side;
        char32_t ch;
    };
    struct Case {
        const char* name;
        std::u32string run;
        std::vector<Edit> edits;
    };
    // The refused case inserts B3, which the run already holds. The good insert after it shows
    // that the refusal left nothing half done in either text.
    const Case cases[] = {
        {"an empty run", U"", {{false, E(4, 0), std::nullopt, Side::Right, 'n'}}},
        {"one character, untouched", U"x", {}},
        {"untouched run", U"hello", {}},
        {"insert at the start", U"hello", {{false, E(4, 0), std::nullopt, Side::Right, 'A'}}},
        {"insert after the last", U"hello", {{false, E(4, 0), B4, Side::Right, '!'}}},
        {"insert inside, both sides",
         U"hello",
         {{false, E(4, 0), B1, Side::Right, 'R'}, {false, E(4, 1), B3, Side::Left, 'L'}}},
        {"delete then anchor on the tombstone",
         U"h\u00e9llo",
         {{true, B1, std::nullopt, Side::Right, 0}, {false, E(2, 0), B1, Side::Right, 'z'}}},
        {"delete the first and the last",
         U"abcde",
         {{true, B0, std::nullopt, Side::Right, 0}, {true, B4, std::nullopt, Side::Right, 0}}},
        {"a refused insert first, then a good one",
         U"abcde",
         {{false, B3, B1, Side::Right, 'q'}, {false, E(9, 0), B0, Side::Right, 'w'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Text filled;
        ASSERT_TRUE(filled.fill_run(ActorId::BASELINE, c.run));
        Text built;
        for (std::size_t k = 0; k < c.run.size(); ++k) {
            std::optional<ElemId> parent;
            if (k > 0) parent = ElemId{ActorId::BASELINE, k - 1};
            ASSERT_TRUE(integrate_text_insert(built, ElemId{ActorId::BASELINE, k}, parent, Side::Right, c.run[k]));
        }
        auto same = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(filled.visible(), built.visible());
            EXPECT_EQ(filled.visible_string(), built.visible_string());
            EXPECT_EQ(filled.records(), built.records());
            EXPECT_EQ(filled.size(), built.size());
            // Beside null and an id of a foreign actor, the loop runs up to k == size, one past
            // the last element: for "hello" 0 to 4 are present and 5 is not. Absent ids must get
            // equal answers as well.
            std::vector<std::optional<ElemId>> probes = {std::nullopt, E(8, 8)};
            for (std::uint64_t k = 0; k <= c.run.size(); ++k) probes.push_back(ElemId{ActorId::BASELINE, k});
            for (const auto& probe : probes) {
                EXPECT_EQ(filled.insertion_anchor(probe), built.insertion_anchor(probe));
                if (probe) {
                    EXPECT_EQ(filled.contains(*probe), built.contains(*probe));
                }
            }
        };
        same("before any edit");
        // A text that holds a run takes no second one.
        if (!c.run.empty()) {
            // Skipped for an empty run, which leaves the text with nothing in it.
            EXPECT_FALSE(filled.fill_run(ActorId::BASELINE, U"more"));
            same("after a refused fill");
        }
        for (const Edit& e : c.edits) {
            if (e.del) {
                EXPECT_EQ(integrate_text_delete(filled, e.id).has_value(), integrate_text_delete(built, e.id).has_value());
            } else {
                auto f = integrate_text_insert(filled, e.id, e.parent, e.side, e.ch);
                auto b = integrate_text_insert(built, e.id, e.parent, e.side, e.ch);
                // An ASSERT, since error() below may be read only when both inserts failed.
                ASSERT_EQ(f.has_value(), b.has_value());
                if (!f) {
                    EXPECT_EQ(f.error().message, b.error().message);
                }
            }
            same("after an edit");
        }
    }
}

TEST(TextTest, RecordsRebuildTheSameText) {
    Text t;
    ASSERT_TRUE(integrate_text_insert(t, E(1, 0), std::nullopt, Side::Right, 'h'));
    ASSERT_TRUE(integrate_text_insert(t, E(1, 1), E(1, 0), Side::Right, 'e'));
    ASSERT_TRUE(integrate_text_insert(t, E(2, 0), E(1, 1), Side::Left, U'é'));
    ASSERT_TRUE(integrate_text_insert(t, E(2, 1), E(1, 1), Side::Right, 'l'));
    ASSERT_TRUE(integrate_text_insert(t, E(3, 0), E(1, 1), Side::Right, 'o'));
    // Arrives last but reads first: it shares the start with h, and actor 0 sorts before actor 1
    // whatever the counters, 4 against 0.
    ASSERT_TRUE(integrate_text_insert(t, E(0, 4), std::nullopt, Side::Right, '>'));
    ASSERT_TRUE(integrate_text_delete(t, E(1, 1)));

    const auto records = t.records();
    Text rebuilt;
    for (const auto& r : records) {
        ASSERT_TRUE(integrate_text_insert(rebuilt, r.id, r.parent, r.side, r.ch));
        // Deleting at once, before the element's children arrive, works because they can hang on
        // the tombstone.
        if (r.deleted) {
            ASSERT_TRUE(integrate_text_delete(rebuilt, r.id));
        }
    }
    EXPECT_EQ(rebuilt.visible_string(), t.visible_string());
    EXPECT_EQ(rebuilt.records(), records);
    EXPECT_EQ(t.visible_string(), ">hélo");
    // Parents come before children; among children, left ones first.
    EXPECT_EQ(records[0].id, E(0, 4));
    // The full order is 0:4, 1:0, 1:1, then the children of 1:1: 2:0 on its left, 2:1 and 3:0 on
    // its right.
    EXPECT_EQ(records[3].id, E(2, 0));
}

TEST(TextTest, LongChainWalksWithoutRecursion) {
    Text t;
    std::optional<ElemId> prev;
    // Each element is the right child of the last, giving a tree 100000 levels deep. A walk that
    // recursed per level would risk running out of stack in visible() or records().
    for (std::uint64_t i = 0; i < 100000; ++i) {
        ASSERT_TRUE(integrate_text_insert(t, E(1, i), prev, Side::Right, static_cast<char32_t>('a' + i % 26)));
        prev = E(1, i);
    }
    const auto v = t.visible();
    ASSERT_EQ(v.size(), 100000u);
    EXPECT_EQ(v.back().id, E(1, 99999));
    EXPECT_EQ(t.records().size(), 100000u);
}

// A plain model of the element tree: sorted sets of the elements hanging on each anchor side,
// walked recursively. Texts built in arrival orders where siblings come in any order, and texts
// reloaded from their records, must read, list and anchor exactly as the model says.
struct ModelText {
    using Key = std::pair<std::optional<ElemId>, Side>;
    // The set keeps siblings in id order whatever order they arrive in, which is the rule the real
    // text has to match.
    std::map<Key, std::set<ElemId>> hanging;
    std::map<ElemId, std::pair<char32_t, bool>> elems;

    // Uses find so that a lookup adds no key, and returns one shared empty set so that the
    // reference stays valid for a missing one.
    const std::set<ElemId>& at(const std::optional<ElemId>& parent, Side side) const {
        static const std::set<ElemId> none;
        auto it = hanging.find(Key{parent, side});
        return it == hanging.end() ? none : it->second;
    }
    // A deleted element gives no character, but its children on both sides are still read.
    void read(const std::set<ElemId>& list, std::vector<VisibleChar>& out) const {
        for (const ElemId& e : list) {
            read(at(e, Side::Left), out);
            if (!elems.at(e).second) out.push_back({e, elems.at(e).first});
            read(at(e, Side::Right), out);
        }
    }
    // Lists an element before its children, tombstones included, so that replaying the list in
    // order never meets a missing parent.
    void list(const ElemId& e, const std::optional<ElemId>& parent, Side side, std::vector<TextRecord>& out) const {
        out.push_back({e, parent, side, elems.at(e).first, elems.at(e).second});
        for (const ElemId& c : at(e, Side::Left)) list(c, e, Side::Left, out);
        for (const ElemId& c : at(e, Side::Right)) list(c, e, Side::Right, out);
    }
    // Finds where to hang text typed right after prev. With nothing on prev's right, that side is
    // free; otherwise the next element in reading order is the first right child followed down its
    // left sides, and its own left side is free. Tombstones count as elements all along.
    Anchor anchor_after(const std::optional<ElemId>& prev) const {
        const std::set<ElemId>& right = at(prev, Side::Right);
        if (right.empty()) return {prev, Side::Right};
        ElemId current = *right.begin();
        while (!at(current, Side::Left).empty()) current = *at(current, Side::Left).begin();
        return {current, Side::Left};
    }
};

TEST(TextTest, SiblingsArrivingInAnyOrderMatchThePlainModel) {
    struct Case {
        const char* name;
        std::uint64_t seed;
        std::size_t count;
        int start_percent;  // how often a new element hangs at the start of the text
        int first_percent;  // how often it hangs on the first element
    };
    const std::vector<Case> cases = {
        {"every element at the start", 1, 300, 100, 0},
        {"one crowded anchor", 2, 300, 0, 100},
        {"random tree", 3, 2000, 5, 5},
        {"mostly chains with concurrent branches", 4, 2000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed seed per case and plain % on the generator's output give the same tree on every
        // run.
        std::mt19937_64 rng(c.seed);
        std::vector<std::uint64_t> counters(6, 0);
        std::vector<ElemId> ids;
        ModelText model;
        Text t;
        for (std::size_t i = 0; i < c.count; ++i) {
            const auto actor = static_cast<std::uint64_t>(rng() % counters.size());
            // Counters jump, so that ids of one actor do not arrive in ascending order either.
            counters[actor] += 1 + rng() % 7;
            // Ids never repeat: an actor's counter grows by at least 1 each time, and the random
            // part stays below 1000. Counter 3 gives 3000 to 3999, counter 4 starts at 4000.
            const ElemId id = E(actor, counters[actor] * 1000 + rng() % 1000);
            std::optional<ElemId> parent;
            Side side = Side::Right;
            const int roll = static_cast<int>(rng() % 100);
            if (!ids.empty() && roll >= c.start_percent) {
                // With 5 and 5, rolls 0 to 4 go to the start, 5 to 9 to the first element and 10
                // to 99 to a random one. The very first insert has no choice but the start.
                parent = roll < c.start_percent + c.first_percent ? ids.front() : ids[rng() % ids.size()];
                side = rng() % 2 ? Side::Left : Side::Right;
            }
            const auto ch = static_cast<char32_t>('a' + i % 26);
            ASSERT_TRUE(integrate_text_insert(t, id, parent, side, ch));
            model.hanging[{parent, side}].insert(id);
            model.elems[id] = {ch, false};
            ids.push_back(id);
        }
        for (std::size_t i = 0; i < ids.size(); i += 3) {
            ASSERT_TRUE(integrate_text_delete(t, ids[i]));
            model.elems[ids[i]].second = true;
        }

        std::vector<VisibleChar> visible;
        model.read(model.at(std::nullopt, Side::Right), visible);
        std::vector<TextRecord> records;
        for (const ElemId& root : model.at(std::nullopt, Side::Right)) model.list(root, std::nullopt, Side::Right, records);
        EXPECT_EQ(t.visible(), visible);
        EXPECT_EQ(t.records(), records);
        EXPECT_EQ(t.size(), ids.size());
        EXPECT_EQ(t.insertion_anchor(std::nullopt), model.anchor_after(std::nullopt));
        for (const ElemId& id : ids) EXPECT_EQ(t.insertion_anchor(id), model.anchor_after(id));

        Text reloaded;
        reloaded.reserve(records.size());
        for (const TextRecord& r : records) {
            // The records come parents first and siblings ascending, which is another arrival
            // order than the random one above, so this also checks that arrival order leaves no
            // trace.
            ASSERT_TRUE(integrate_text_insert(reloaded, r.id, r.parent, r.side, r.ch));
            if (r.deleted) {
                ASSERT_TRUE(integrate_text_delete(reloaded, r.id));
            }
        }
        EXPECT_EQ(reloaded.records(), records);
        EXPECT_EQ(reloaded.visible(), visible);
        for (const ElemId& id : ids) {
            EXPECT_TRUE(reloaded.contains(id));
            EXPECT_EQ(reloaded.insertion_anchor(id), model.anchor_after(id));
        }
        EXPECT_FALSE(reloaded.contains(E(9, 1)));
    }
}

TEST(Utf8Test, DecodesStrictly) {
    // The four characters take one, two, three and four bytes.
    EXPECT_EQ(decode_utf8("aé€😀"), std::u32string(U"aé€😀"));
    EXPECT_FALSE(decode_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(decode_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(decode_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(decode_utf8("\xE2\x82"));          // truncated
    std::string back;
    // The loop runs over the literal's array, whose last item is the terminating zero; the test on
    // c keeps it out of back.
    for (char32_t c : U"aé€😀") if (c) append_utf8(back, c);
    EXPECT_EQ(back, "aé€😀");
}

}  // namespace
}  // namespace tovel::sync_engine
