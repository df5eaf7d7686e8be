/*
 * Pins down the exact results of the id types: how a hybrid clock advances, how ids order and
 * print, and how positions are minted between neighbours. The clock and position tests are mostly
 * tables of input and expected output, so a changed constant such as the 0x10000 step shows up as
 * a failed row. The later tests use seeded random input to check that minted positions stay inside
 * their bounds and that PosLevels behaves like a plain vector.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "components/sync_engine/ids.hpp"

namespace tovel::sync_engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The actor that mints in the position tables. Its 7 sits between X's 3 and Y's 11, so a tie on a
// digit can fall on either side of it.
constexpr ActorId A{7};
constexpr ActorId X{3};
constexpr ActorId Y{11};
constexpr ActorId B0 = ActorId::BASELINE;

Pos P(std::vector<PosLevel> levels) { return Pos{std::move(levels)}; }

// tick returns the new reading and also stores it in the clock, so both are checked. The largest
// logical value it counts up to is kClockBound - kClockHeadroom - 1; from there it carries, so 9
// with that count becomes {10, 0} even when the time passed in is 4.
TEST(HlcTest, TickTable) {
    struct Case {
        Hlc start;
        std::uint64_t now;
        Hlc expected;
    };
    const Case cases[] = {
        {{0, 0}, 5, {5, 0}},          // first tick takes the time
        {{5, 0}, 5, {5, 1}},          // same time: logical counts up
        {{9, 4}, 3, {9, 5}},          // earlier time keeps physical
        {{9, 4}, 10, {10, 0}},        // later time resets logical
        // Counting up never reaches the logical range that validation refuses: the clock
        // steps into the next physical value instead.
        {{9, kClockBound - kClockHeadroom - 2}, 9, {9, kClockBound - kClockHeadroom - 1}},
        {{9, kClockBound - kClockHeadroom - 1}, 9, {10, 0}},
        {{9, kClockBound - kClockHeadroom - 1}, 4, {10, 0}},
        {{9, kMax}, 9, {10, 0}},
        {{kClockBound - 2, kClockBound - kClockHeadroom - 1}, 3, {kClockBound - 1, 0}},
    };
    for (const auto& c : cases) {
        Hlc h = c.start;
        auto r = h.tick(c.now);
        ASSERT_TRUE(r.has_value()) << to_string(c.start);
        EXPECT_EQ(*r, c.expected) << to_string(c.start) << " now " << c.now;
        EXPECT_EQ(h, c.expected);
    }
}

TEST(HlcTest, TickRefusesZeroAndKeepsClock) {
    Hlc h{4, 2};
    auto r = h.tick(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "now_ms must be positive — physical 0 is the baseline band");
    EXPECT_EQ(h, (Hlc{4, 2}));
}

// With physical at kClockBound - 1 and logical at its last value there is nowhere left to carry
// to, so tick must fail and leave the clock as it was.
TEST(HlcTest, TickRefusesAClockWithNoAcceptedValueLeft) {
    const Hlc starts[] = {{kClockBound - 1, kClockBound - kClockHeadroom - 1}, {kClockBound - 1, kMax}};
    for (const Hlc& start : starts) {
        Hlc h = start;
        auto r = h.tick(5);
        ASSERT_FALSE(r.has_value()) << to_string(start);
        EXPECT_EQ(r.error().message,
                  "the page's clock has reached its upper bound — no operation id is left that other devices accept");
        EXPECT_EQ(h, start);
    }
    Hlc ahead{3, 0};
    EXPECT_FALSE(ahead.tick(kClockBound).has_value());  // a time value past the bound
    EXPECT_EQ(ahead, (Hlc{3, 0}));
}

// receive takes the largest physical value of local, remote and now. The logical count restarts at
// 0 if now alone is largest; otherwise it goes one past the larger count held at that physical
// value, so {10, 2} and {10, 7} give {10, 8}. At the 64-bit maximum it stays put where tick would
// carry, because wrapping to 0 would move the clock backwards.
TEST(HlcTest, ReceiveTable) {
    struct Case {
        Hlc local;
        Hlc remote;
        std::uint64_t now;
        Hlc expected;
    };
    const Case cases[] = {
        {{10, 2}, {10, 7}, 5, {10, 8}},        // both at p: larger logical + 1
        {{10, 2}, {10, 1}, 10, {10, 3}},
        {{12, 2}, {10, 7}, 5, {12, 3}},        // local ahead
        {{10, 2}, {900, 7}, 5, {900, 8}},      // remote far in the future
        {{10, 2}, {11, 7}, 20, {20, 0}},       // now ahead of both
        {{10, kMax}, {10, kMax}, 1, {10, kMax}},  // saturation
        {{0, 0}, {0, 3}, 0, {0, 4}},           // baseline band, now unchecked
    };
    for (const auto& c : cases) {
        Hlc h = c.local;
        h.receive(c.remote, c.now);
        EXPECT_EQ(h, c.expected) << to_string(c.local) << " <- " << to_string(c.remote) << " now " << c.now;
    }
}

// Operation ids compare by physical, then logical, then actor, so actor 42 at logical 3 still
// comes before actor 1 at logical 4. Element ids compare by actor first, which puts {5, 100}
// before {9, 0}. Positions compare level by level, digit before actor, and a prefix sorts before
// its extensions.
TEST(IdsTest, OrdersAndTextForms) {
    EXPECT_LT((OpId{{12, 3}, ActorId{42}}), (OpId{{12, 4}, ActorId{1}}));
    EXPECT_LT((OpId{{12, 3}, ActorId{1}}), (OpId{{12, 3}, ActorId{2}}));
    EXPECT_LT((OpId{{11, 9}, ActorId{9}}), (OpId{{12, 0}, ActorId{0}}));
    EXPECT_LT((ElemId{ActorId{5}, 100}), (ElemId{ActorId{9}, 0}));
    EXPECT_LT(P({{5, ActorId{9}}}), P({{6, ActorId{1}}}));
    EXPECT_LT(P({{5, X}}), P({{5, X}, {0, Y}}));
    EXPECT_LT(P({{5, X}}), P({{5, Y}}));

    EXPECT_EQ(to_string(ActorId{42}), "ActorId(42)");
    EXPECT_EQ(to_string(Hlc{12, 3}), "Hlc { physical: 12, logical: 3 }");
    EXPECT_EQ(to_string(OpId{{12, 3}, ActorId{42}}),
              "OpId { clock: Hlc { physical: 12, logical: 3 }, actor: ActorId(42) }");
    EXPECT_EQ(to_string(ElemId{ActorId{42}, 7}), "ElemId { actor: ActorId(42), counter: 7 }");
    EXPECT_EQ(to_string(BlockId{12}), "BlockId(12)");
}

struct PosCase {
    const char* name;
    std::optional<Pos> left;
    std::optional<Pos> right;
    Pos expected;
};

// With no right bound the digit grows by 0x10000, or stops at 0xFFFFFFFF if that would overflow;
// with no left bound it is halved. Between two digits the midpoint is taken. When there is no room
// another level is opened: half of 1 is 0, which may not end a position, so {0x80000000, A}
// follows it. In the actor tie, X already sorts before Y at the first level, so the second level
// has no upper limit and grows by 0x10000.
TEST(PosTest, BetweenWorkedExamples) {
    const PosCase cases[] = {
        {"no bounds", std::nullopt, std::nullopt, P({{0x80000000, A}})},
        {"after fresh", P({{0x80000000, X}}), std::nullopt, P({{0x80010000, A}})},
        {"after near top", P({{0xFFFF8000, X}}), std::nullopt, P({{0xFFFFFFFF, A}})},
        {"after top", P({{0xFFFFFFFF, X}}), std::nullopt, P({{0xFFFFFFFF, X}, {0x80000000, A}})},
        {"before fresh", std::nullopt, P({{0x80000000, X}}), P({{0x40000000, A}})},
        {"before 1", std::nullopt, P({{1, X}}), P({{0, A}, {0x80000000, A}})},
        {"before 0 5", std::nullopt, P({{0, X}, {5, Y}}), P({{0, X}, {2, A}})},
        {"wide gap", P({{0x80000000, X}}), P({{0x80010000, Y}}), P({{0x80008000, A}})},
        {"gap of one", P({{0x80000000, X}}), P({{0x80000001, Y}}),
         P({{0x80000000, X}, {0x80000000, A}})},
        {"actor tie", P({{0x80000000, X}, {0x80000000, X}}), P({{0x80000000, Y}}),
         P({{0x80000000, X}, {0x80010000, A}})},
        {"left is prefix", P({{5, X}}), P({{5, X}, {7, Y}}), P({{5, X}, {3, A}})},
    };
    for (const auto& c : cases) {
        auto r = Pos::between(c.left, c.right, A);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.name << ": got " << to_string(*r);
    }
}

// Equal and reversed bounds share one message. In the last case the right bound stands alone, but
// no digit lies below its 0, so that refusal has a message of its own.
TEST(PosTest, BetweenRefusals) {
    auto equal = Pos::between(P({{5, X}}), P({{5, X}}), A);
    ASSERT_FALSE(equal.has_value());
    EXPECT_EQ(equal.error().message, "Pos::between requires left < right");
    auto reversed = Pos::between(P({{6, X}}), P({{5, X}}), A);
    ASSERT_FALSE(reversed.has_value());
    EXPECT_EQ(reversed.error().message, "Pos::between requires left < right");
    auto exhausted = Pos::between(std::nullopt, P({{0, X}}), A);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().message, "right bound exhausted: left >= right");
}

// after continues a run when the last level of left belongs to the minting actor. A single own
// level gets a second one at 0x80000000, and later calls raise that digit by 0x10000. If
// 0x80000000 would not sort below right, right's digit is halved instead: 0x70000000 gives
// 0x38000000. At 0xFFFF0000 another step would overflow 32 bits, so a new level is opened.
TEST(PosTest, AfterCases) {
    // A zero baseline digit followed by A's level counts as the start of a run, not as a run:
    // after opens a third level instead of raising 0x80000000 to 0x80010000.
    const Pos top_slot = P({{0, B0}, {0x80000000, A}});
    const PosCase cases[] = {
        {"other actor falls back", P({{0x80000000, X}}), std::nullopt, P({{0x80010000, A}})},
        {"own single level opens a run", P({{0x90000000, A}}), std::nullopt,
         P({{0x90000000, A}, {0x80000000, A}})},
        {"own run bumps", P({{0x90000000, A}, {0x80000000, A}}), std::nullopt,
         P({{0x90000000, A}, {0x80010000, A}})},
        {"top-of-parent slot", top_slot, std::nullopt, P({{0, B0}, {0x80000000, A}, {0x80000000, A}})},
        {"run with right bound after", P({{0x90000000, A}, {0x80000000, A}}), P({{0xA0000000, X}}),
         P({{0x90000000, A}, {0x80010000, A}})},
        {"run level fits under right", P({{0x90000000, A}}), P({{0x90000000, A}, {0x90000000, X}}),
         P({{0x90000000, A}, {0x80000000, A}})},
        {"run level does not fit", P({{0x90000000, A}}), P({{0x90000000, A}, {0x70000000, X}}),
         P({{0x90000000, A}, {0x38000000, A}})},
        {"bump ceiling reached", P({{0x90000000, A}, {0xFFFF0000, A}}), std::nullopt,
         P({{0x90000000, A}, {0xFFFF0000, A}, {0x80000000, A}})},
    };
    for (const auto& c : cases) {
        auto r = Pos::after(c.left, c.right, A);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, c.expected) << c.name << ": got " << to_string(*r);
    }
    // A left position of 8 levels cannot open another level: same as between.
    Pos deep;
    for (int i = 0; i < 7; ++i) deep.levels.push_back({0xFFFFFFFF, X});
    deep.levels.push_back({0xFFFFFFFF, A});
    EXPECT_EQ(*Pos::after(deep, std::nullopt, A), *Pos::between(deep, std::nullopt, A));
    EXPECT_EQ(Pos::after(deep, std::nullopt, A)->levels.size(), 9u);
}

// The first call opens a second level at 0x80000000 and the other 4999 raise it by 0x10000 each,
// ending at 0x93870000. That is still below the 0xFFFF0000 ceiling, so no third level appears.
TEST(PosTest, AfterKeepsRunsShallow) {
    std::optional<Pos> prev = Pos{{{0x80000000, A}}};
    for (int i = 0; i < 5000; ++i) {
        auto next = Pos::after(prev, std::nullopt, A);
        ASSERT_TRUE(next.has_value());
        ASSERT_LT(*prev, *next);
        prev = *next;
    }
    EXPECT_EQ(prev->levels.size(), 2u);
}

Pos random_pos(std::mt19937_64& rng) {
    // Values around the places where minting changes course, such as zero, gaps of one and the
    // top; purely random digits would almost never hit them.
    const std::uint32_t digits[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFEFFFF,
                                    0xFFFF0000, 0xFFFFFFFE, 0xFFFFFFFF};
    Pos p;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t d = rng() % 2 ? digits[rng() % std::size(digits)] : static_cast<std::uint32_t>(rng());
        p.levels.push_back({d, ActorId{rng() % 4}});
    }
    return p;
}

// Any two ordered bounds (with a right bound not made only of zero digits) admit a position
// strictly between them, from both minting functions.
TEST(PosTest, BetweenAndAfterStayWithinBoundsProperty) {
    std::mt19937_64 rng(20240601);
    int checked = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        Pos a = random_pos(rng);
        Pos b = random_pos(rng);
        if (a == b) continue;
        if (b < a) std::swap(a, b);
        const ActorId actor{rng() % 4 + 1};
        if (rng() % 2) {  // let the actor own the left run sometimes
            a.levels.back().actor = actor;
            // The new owner can change the order of the two, for example when they differ only in
            // that last actor, so it is checked again.
            if (!(a < b)) continue;
        }
        for (auto fn : {&Pos::between, &Pos::after}) {
            auto mid = fn(a, b, actor);
            if (!mid) {
                EXPECT_EQ(mid.error().message, "right bound exhausted: left >= right");
                continue;
            }
            EXPECT_LT(a, *mid) << to_string(a) << " " << to_string(b);
            EXPECT_LT(*mid, b) << to_string(a) << " " << to_string(b);
            // A position ending in digit 0 would leave no smaller digit for a later insert before
            // it.
            EXPECT_NE(mid->levels.back().digit, 0u);
            ++checked;
            auto up = fn(a, std::nullopt, actor);
            ASSERT_TRUE(up.has_value());
            EXPECT_LT(a, *up);
            auto down = fn(std::nullopt, b, actor);
            if (down) {
                EXPECT_LT(*down, b);
            }
        }
    }
    // Guards against a loop that mostly skips; with two functions per iteration the count could
    // reach 40000.
    EXPECT_GT(checked, 10000);
}

// The inline-first storage of a position's levels against a plain vector of the same levels:
// random edits, copies and moves between inline and heap storage keep the same levels, and
// any two compare as the vectors do.
TEST(PosTest, LevelStorageMatchesAVectorOfLevels) {
    std::mt19937_64 rng(20261221);
    constexpr std::size_t kSlots = 6;
    std::vector<PosLevels> got(kSlots);
    std::vector<std::vector<PosLevel>> want(kSlots);
    // There are nine possible levels, so slots often share prefixes or are equal and the
    // comparisons get past the first level.
    auto level = [&] { return PosLevel{static_cast<std::uint32_t>(rng() % 3), ActorId{rng() % 3}}; };
    for (int step = 0; step < 20000; ++step) {
        const std::size_t i = rng() % kSlots;
        const std::size_t j = rng() % kSlots;
        switch (rng() % 9) {
            case 0:
            case 1:
                if (want[i].size() < 5) {
                    const PosLevel l = level();
                    got[i].push_back(l);
                    want[i].push_back(l);
                }
                break;
            case 2:
                if (!want[i].empty() && want[i].size() < 5) {  // a level of its own storage
                    // The argument lies in the storage being extended, so push_back must read it
                    // before it gives up the old block.
                    got[i].push_back(got[i][0]);
                    want[i].push_back(want[i][0]);
                }
                break;
            case 3:
                got[i] = got[j];
                want[i] = want[j];
                break;
            case 4: {
                PosLevels moved = std::move(got[j]);
                got[i] = std::move(moved);
                want[i] = want[j];
                // With i equal to j the value has gone out and come back, so clearing it would
                // lose it. Otherwise the moved-from slot is reset to a known empty state before it
                // is compared.
                if (i != j) {
                    got[j] = PosLevels{};
                    want[j].clear();
                }
                break;
            }
            case 5: {
                const PosLevels copy(got[j]);
                PosLevels moved(std::move(got[i]));
                got[i] = copy;
                got[j] = std::move(moved);
                std::swap(want[i], want[j]);
                break;
            }
            case 6:
                if (!want[i].empty()) {
                    const PosLevel l = level();
                    got[i].back() = l;
                    want[i].back() = l;
                }
                break;
            case 7:
                got[i] = PosLevels(want[j]);
                want[i] = want[j];
                break;
            case 8:
                // May ask for less than the slot already holds, and the levels must not change
                // either way.
                got[i].reserve(rng() % 6);
                break;
        }
        for (std::size_t k : {i, j}) {
            ASSERT_EQ(std::vector<PosLevel>(got[k].begin(), got[k].end()), want[k]) << "step " << step;
            ASSERT_EQ(got[k].size(), want[k].size());
            ASSERT_EQ(got[k].empty(), want[k].empty());
        }
        EXPECT_EQ(got[i] <=> got[j], want[i] <=> want[j]) << "step " << step;
        EXPECT_EQ(got[i] == got[j], want[i] == want[j]) << "step " << step;
        EXPECT_EQ(Pos{got[i]} < Pos{got[j]}, want[i] < want[j]) << "step " << step;
    }
}

}  // namespace
}  // namespace tovel::sync_engine
