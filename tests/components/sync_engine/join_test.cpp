/*
 * Checks that two snapshots of one page can be merged into the snapshot a replica would have had
 * after receiving the operations of both. The tests build engines, let them diverge, take
 * snapshots and join them, then load the result to look at its text and tree. Ownership is not
 * symmetric: the joined snapshot belongs to the left operand. The second half edits snapshots by
 * hand to show which contradictions are refused and which id the message names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "components/sync_engine/join.hpp"
#include "engine_fixtures.hpp"
#include "replica_sim.hpp"

namespace tovel::sync_engine {
namespace {

constexpr BlockId kBlock{1};
constexpr BlockId kOther{2};

// Reports a refused join as a test failure and returns an empty snapshot, so the test goes on
// instead of reading a missing value.
EngineSnapshot join(const EngineSnapshot& a, const EngineSnapshot& b) {
    auto j = join_snapshots(a, b);
    EXPECT_TRUE(j.has_value()) << j.error().message;
    return j ? *j : EngineSnapshot{};
}

Op op(std::uint64_t actor, std::uint64_t phys, OpBody body) {
    return Op{OpId{{phys, 0}, ActorId{actor}}, std::move(body)};
}

// A failed ASSERT leaves just this helper; the calling test goes on.
void apply_all(Engine& e, const std::vector<Op>& ops, std::uint64_t now = 1) {
    for (const Op& o : ops) ASSERT_TRUE(e.apply(o, now, true));
}

// Two replicas sharing a page with one block holding "abc", minted by actor 3.
struct Pair {
    Engine a = make(3);
    Engine b = make(9);
    std::vector<ElemId> abc;

    Pair() {
        // Both the time 10 and actor 3 end up in this operation's id, which the expected messages
        // in DisagreementsNameTheFirstOffendingIdentity spell out, so changing either one here
        // breaks those cases. B gets the same operations through apply instead of minting its own.
        auto created = a.mint(Create{kBlock, Parent::Root, Pos{{{Pos::FRESH_DIGIT, ActorId{3}}}}, "paragraph"}, 10);
        auto typed = a.apply_text_splice(kBlock, 0, 0, "abc", 11);
        // EXPECT rather than ASSERT, because a fatal ASSERT returns from the function and can't be
        // used in a constructor.
        EXPECT_TRUE(created && typed);
        b.apply(*created, 12, true);
        apply_all(b, *typed, 12);
        for (const auto& c : a.text(kBlock)->visible()) abc.push_back(c.id);
    }
};

// The text leaves out the owner's actor, clock and next counter, so snapshots of different owners
// can be compared.
std::string state_of(const EngineSnapshot& s) { return testing::converged_state(load(s)); }

// Partial views of one page, joined in different orders and groupings, give the same state, and
// that state is the one every replica reaches when it receives everything.
TEST(JoinProperty, JoinsInAnyOrderEqualFullDelivery) {
    std::mt19937_64 rng(0x10125);
    std::size_t joins = 0;
    for (std::uint64_t seed = 0x70000; seed < 0x70000 + 150; ++seed) {
        testing::SimStates sim;
        const auto outcome = testing::run_replicas(seed, 60, &sim);
        ASSERT_TRUE(outcome.converged) << outcome.failure;
        std::vector<EngineSnapshot> views;
        for (const Engine& e : sim.partial) views.push_back(e.snapshot());
        // Once converged the replicas are equal, so replica 0 can stand for them.
        const std::string expected = testing::converged_state(sim.final[0]);

        // Two left folds over shuffled orders and one pairwise tree.
        for (int round = 0; round < 2; ++round) {
            std::vector<std::size_t> order(views.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            EngineSnapshot acc = views[order[0]];
            for (std::size_t i = 1; i < order.size(); ++i) {
                ASSERT_FALSE(check_joinable(acc, views[order[i]]).has_value()) << "seed " << seed;
                acc = join(acc, views[order[i]]);
                ++joins;
            }
            ASSERT_EQ(state_of(acc), expected) << "seed " << seed;
            // Every operation was applied by its author, so the union of the views lacks nothing
            // an insert could wait for.
            EXPECT_TRUE(acc.buffered.empty());
            // The left operand stays the owner through the whole fold.
            EXPECT_EQ(acc.actor, views[order[0]].actor);
        }
        std::vector<EngineSnapshot> level = views;
        while (level.size() > 1) {
            std::vector<EngineSnapshot> next;
            // The right neighbour goes first, which reverses each pair. An odd view out moves up
            // unjoined, so 5 views become 3, then 2, then 1.
            for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(join(level[i + 1], level[i]));
            if (level.size() % 2) next.push_back(level.back());
            level = std::move(next);
        }
        ASSERT_EQ(state_of(level[0]), expected) << "seed " << seed;

        // A with B and B with A agree on everything but the owner's own fields.
        EngineSnapshot ab = join(views[0], views[1]);
        EngineSnapshot ba = join(views[1], views[0]);
        EXPECT_EQ(ab.applied, ba.applied);
        EXPECT_EQ(ab.moves, ba.moves);
        EXPECT_EQ(ab.types, ba.types);
        EXPECT_EQ(ab.texts, ba.texts);
        EXPECT_EQ(ab.buffered, ba.buffered);
        EXPECT_EQ(ab.touches, ba.touches);
        EXPECT_EQ(ab.clock, ba.clock);
    }
    // With at least 3 replicas, each of the 150 seeds gives two folds of at least 2 joins, so 600
    // or more in total.
    EXPECT_GT(joins, 500u);
}

TEST(Join, WithItselfGivesTheSameSnapshot) {
    Pair p;
    // Deletes b, so the snapshot also carries a tombstone.
    ASSERT_TRUE(p.a.apply_text_splice(kBlock, 1, 1, "", 20));
    const EngineSnapshot s = p.a.snapshot();
    EXPECT_EQ(join(s, s), s);
}

TEST(Join, TombstonesWinAndOneSidedElementsJoin) {
    Pair p;
    ASSERT_TRUE(p.a.apply_text_splice(kBlock, 1, 1, "", 20));  // A deletes b
    ASSERT_TRUE(p.b.apply_text_splice(kBlock, 3, 0, "d", 21));  // B appends d after c
    const EngineSnapshot joined = join(p.a.snapshot(), p.b.snapshot());
    Engine e = load(joined);
    EXPECT_EQ(e.visible_text(kBlock), "acd");
    // The counter and the actor come from the left operand, here A.
    EXPECT_EQ(e.next_counter(), p.a.next_counter());
    EXPECT_EQ(joined.actor, ActorId{3});
}

TEST(Join, ElementWhoseParentNeitherSideHoldsIsRefused) {
    Pair p;
    EngineSnapshot b = p.b.snapshot();
    // The added element 50 hangs on element 49 of the same actor, which neither snapshot has, so
    // it could never be placed.
    b.texts[0].records.push_back(TextRecord{{ActorId{9}, 50}, ElemId{ActorId{9}, 49}, Side::Right, U'q', false});
    auto j = join_snapshots(p.a.snapshot(), b);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().message, "joined sequence is not parent-closed (malformed snapshot)");
}

TEST(Join, BufferedInsertsAreDroppedOrIntegrated) {
    Pair p;
    // B types "xy" after c; A received only y, which waits for x.
    auto typed = p.b.apply_text_splice(kBlock, 3, 0, "xy", 20);
    ASSERT_TRUE(typed);
    // Index 1 is y, whose parent x is held back, so A has to buffer it.
    ASSERT_TRUE(p.a.apply((*typed)[1], 21, true));
    ASSERT_EQ(p.a.buffered_count(), 1u);

    // B integrated y already: the joined buffer drops A's copy.
    EngineSnapshot ab = join(p.a.snapshot(), p.b.snapshot());
    EXPECT_TRUE(ab.buffered.empty());
    EXPECT_EQ(load(ab).visible_text(kBlock), "abcxy");

    // B knows x only: A's buffered y integrates during the final drain.
    EngineSnapshot bx = p.b.snapshot();
    for (auto& t : bx.texts) {
        std::erase_if(t.records, [&](const TextRecord& r) {
            return r.id == std::get<TextInsert>((*typed)[1].body).id;
        });
    }
    // The id goes as well as the record; otherwise B would claim to have applied y while holding
    // no trace of its text.
    std::erase(bx.applied, (*typed)[1].id);
    EngineSnapshot joined = join(p.a.snapshot(), bx);
    EXPECT_TRUE(joined.buffered.empty());
    EXPECT_EQ(load(joined).visible_text(kBlock), "abcxy");
}

// A trash written on A without seeing B's edit inside the block is suppressed by the join.
TEST(Join, TrashNotCoveringAnEditOnTheOtherSideIsSuppressed) {
    Pair p;
    std::vector<FrontierEntry> frontier;  // A has seen nothing from B
    // The frontier is an empty list, not a missing one: it says the trash covers no other actor's
    // edits. On A alone the block still goes to Trash, since A knows of no such edit.
    ASSERT_TRUE(p.a.mint(Trash{kBlock, frontier}, 30));
    ASSERT_EQ(p.a.tree_nodes().at(kBlock).parent, Parent::Trash);
    ASSERT_TRUE(p.b.apply_text_splice(kBlock, 0, 0, "!", 31));

    Engine joined = load(join(p.a.snapshot(), p.b.snapshot()));
    EXPECT_EQ(joined.tree_nodes().at(kBlock).parent, Parent::Root);
    // The last log entry is the trash at 30, after the create at 10. It stays in the log, marked
    // suppressed, and the block keeps its place under Root.
    EXPECT_TRUE(joined.move_log().back().suppressed);
    EXPECT_EQ(joined.visible_text(kBlock), "!abc");
}

// Block i holds blocks[i], its characters numbered from 0 as a page's seed numbers them.
EngineSnapshot seeded(const std::vector<std::string>& blocks, std::uint64_t owner) {
    Engine e = make(owner);
    // Operation numbers run on through the page while element counters restart in each block, so
    // blocks 0 and 1 can both have an element 0 of the baseline actor.
    std::uint64_t seq = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::optional<ElemId> prev;
        for (std::size_t i = 0; i < blocks[b].size(); ++i) {
            const ElemId id{ActorId::BASELINE, i};
            EXPECT_TRUE(e.apply(Op{OpId{{0, seq++}, ActorId::BASELINE},
                                   TextInsert{BlockId{b}, id, prev, Side::Right, static_cast<char32_t>(blocks[b][i])}},
                                1, true));
            prev = id;
        }
    }
    return e.snapshot();
}

EngineSnapshot seeded(const std::string& text, std::uint64_t owner) { return seeded(std::vector{text}, owner); }

// In the second case c and x both have counter 0 in block 1, so the pair is refused. In the third,
// c is operation 2 on one side and 0 on the other, and the join is still accepted.
TEST(Join, SeededIdsAreComparedWithinTheirBlock) {
    struct Case {
        const char* what;
        std::vector<std::string> a, b;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"same seed", {"ab", "cd"}, {"ab", "cd"}, std::nullopt},
        {"a later block seeded from other text",
         {"ab", "cd"},
         {"ab", "xy"},
         "snapshots disagree on element ElemId { actor: ActorId(0), counter: 0 } — not two views of one op history "
         "(divergent lineage)"},
        {"one side without the first block's text", {"ab", "cd"}, {"", "cd"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EngineSnapshot a = seeded(c.a, 3);
        const EngineSnapshot b = seeded(c.b, 9);
        const auto refused = check_joinable(a, b);
        ASSERT_EQ(refused.has_value(), c.message.has_value());
        if (refused) {
            EXPECT_EQ(refused->message(), *c.message);
            continue;
        }
        const EngineSnapshot joined = join(a, b);
        const Engine loaded = load(joined);
        for (std::size_t i = 0; i < c.a.size(); ++i) EXPECT_EQ(loaded.visible_text(BlockId{i}), c.a[i]);
    }
}

TEST(Join, DisagreementsNameTheFirstOffendingIdentity) {
    // Different birth texts for block 0.
    auto err = check_joinable(seeded("hello", 3), seeded("goodbye", 9));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, JoinError::Kind::Baselines);
    EXPECT_EQ(err->message(), "snapshots carry different baselines for block BlockId(0) — not joinable");
    EXPECT_FALSE(check_joinable(seeded("hello", 3), seeded("hello", 9)).has_value());

    Pair p;
    const EngineSnapshot a = p.a.snapshot();
    const EngineSnapshot b = p.b.snapshot();
    // Shows that the unedited pair is accepted, so each refusal below comes from its own edit.
    ASSERT_FALSE(check_joinable(a, b).has_value());

    struct Case {
        const char* what;
        void (*edit)(EngineSnapshot&);
        std::string message;
    };
    const Case cases[] = {
        {"element char", [](EngineSnapshot& s) { s.texts[0].records[1].ch = U'Z'; },
         "snapshots disagree on element ElemId { actor: ActorId(3), counter: 1 } — not two views of one op history "
         "(divergent lineage)"},
        {"element side", [](EngineSnapshot& s) { s.texts[0].records[2].side = Side::Left; },
         "snapshots disagree on element ElemId { actor: ActorId(3), counter: 2 } — not two views of one op history "
         "(divergent lineage)"},
        {"element in another block",
         [](EngineSnapshot& s) {
             // The element keeps its id but changes block. Unlike baseline ids, which repeat from
             // block to block, an ordinary actor's id may belong to just one block.
             s.texts.push_back(TextEntry{kOther, {s.texts[0].records[0]}});
             s.texts[0].records.clear();
         },
         "snapshots disagree on element ElemId { actor: ActorId(3), counter: 0 } — not two views of one op history "
         "(divergent lineage)"},
        {"move position", [](EngineSnapshot& s) { s.moves[0].pos.levels[0].digit = 7; },
         "snapshots disagree on move op OpId { clock: Hlc { physical: 10, logical: 0 }, actor: ActorId(3) } — not two "
         "views of one op history (divergent lineage)"},
        {"move parent", [](EngineSnapshot& s) { s.moves[0].parent = Parent::Block(kOther); },
         "snapshots disagree on move op OpId { clock: Hlc { physical: 10, logical: 0 }, actor: ActorId(3) } — not two "
         "views of one op history (divergent lineage)"},
        {"type label", [](EngineSnapshot& s) { s.types[0].label = "heading:1"; },
         "snapshots disagree on type writer OpId { clock: Hlc { physical: 10, logical: 0 }, actor: ActorId(3) } — not "
         "two views of one op history (divergent lineage)"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so edits don't add up.
        EngineSnapshot changed = b;
        c.edit(changed);
        auto e = check_joinable(a, changed);
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(e->message(), c.message) << c.what;
        // join_snapshots must refuse by itself with the same message, without relying on an
        // earlier check_joinable call.
        auto j = join_snapshots(a, changed);
        ASSERT_FALSE(j.has_value()) << c.what;
        EXPECT_EQ(j.error().message, c.message) << c.what;
    }

    // Buffered operations with one id must be the same operation.
    const Op waiting = op(5, 40, TextInsert{kBlock, {ActorId{5}, 1}, ElemId{ActorId{5}, 0}, Side::Right, U'x'});
    Op other = waiting;
    std::get<TextInsert>(other.body).ch = U'y';
    EngineSnapshot with_a = a, with_b = b;
    with_a.applied.push_back(waiting.id);
    with_a.buffered.push_back(waiting);
    with_b.applied.push_back(other.id);
    with_b.buffered.push_back(other);
    auto e = check_joinable(with_a, with_b);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, JoinError::Kind::BufferedOp);
    EXPECT_EQ(e->message(),
              "snapshots disagree on buffered op OpId { clock: Hlc { physical: 40, logical: 0 }, actor: ActorId(5) } — "
              "not two views of one op history (divergent lineage)");
    // Deleted flags may differ.
    EngineSnapshot deleted = b;
    // A set flag just means one side has seen a delete the other hasn't, which a join settles in
    // favour of the tombstone.
    deleted.texts[0].records[0].deleted = true;
    EXPECT_FALSE(check_joinable(a, deleted).has_value());
}

}  // namespace
}  // namespace tovel::sync_engine
