/*
 * Checks that an engine survives being turned into an EngineSnapshot and loaded again, and that
 * seeding directly or resuming as another actor agrees with that route. An engine or snapshot is
 * built by hand, or taken from run_replicas, then loaded, and the two sides are compared as
 * snapshots and as canonical text. Loading leaves buffered operations waiting, so tests call
 * drain_buffered as a separate step when they want ready ones integrated. Where equal lists could
 * still hide different inner structures, the same edits are made on both engines and the results
 * compared again. Refusals are matched by their exact message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "engine_fixtures.hpp"
#include "replica_sim.hpp"

namespace tovel::sync_engine {
namespace {

constexpr BlockId kBlock{1};
constexpr BlockId kOther{2};

Op op(std::uint64_t actor, std::uint64_t phys, OpBody body) {
    return Op{OpId{{phys, 0}, ActorId{actor}}, std::move(body)};
}

// A null parent means the start of the document, where only Side::Right is accepted, so the fixed
// side fits every parent.
TextInsert ins(std::uint64_t actor, std::uint64_t counter, std::optional<ElemId> parent, char32_t ch,
               BlockId block = kBlock) {
    return TextInsert{block, ElemId{ActorId{actor}, counter}, parent, Side::Right, ch};
}

// Loading a snapshot gives an engine whose snapshot and whole replicated state are equal to the
// original's, for every engine state the convergence simulation reaches: partial views with
// buffered operations, suppressed trashes and skipped cycles, and converged replicas.
TEST(SnapshotProperty, LoadOfSnapshotReproducesTheEngine) {
    std::size_t states = 0;
    std::size_t with_buffer = 0;
    for (std::uint64_t seed = 0x5A000; seed < 0x5A000 + 300; ++seed) {
        testing::SimStates sim;
        const auto outcome = testing::run_replicas(seed, 60, &sim);
        ASSERT_TRUE(outcome.converged) << outcome.failure;
        for (const auto* list : {&sim.partial, &sim.final}) {
            for (const Engine& e : *list) {
                const EngineSnapshot snap = e.snapshot();
                Engine loaded = load(snap);
                ASSERT_EQ(loaded.snapshot(), snap) << "seed " << seed;
                ASSERT_EQ(testing::converged_state(loaded), testing::converged_state(e)) << "seed " << seed;
                EXPECT_EQ(loaded.actor(), e.actor());
                EXPECT_EQ(loaded.clock(), e.clock());
                EXPECT_EQ(loaded.next_counter(), e.next_counter());
                // A live engine holds only operations that wait; after a load they still wait.
                ASSERT_TRUE(loaded.drain_buffered());
                // An operation that drained would leave the buffered list and change the snapshot,
                // so equality shows that none was ready.
                ASSERT_EQ(loaded.snapshot(), snap) << "seed " << seed;
                ++states;
                with_buffer += snap.buffered.empty() ? 0 : 1;
            }
        }
    }
    // These floors keep the loop from passing without having met the hard states. With 300 seeds
    // and two lists per run, two replicas would already give 300 * 2 * 2 = 1200 states.
    EXPECT_GT(with_buffer, 100u);
    EXPECT_GT(states, 1000u);
}

// The snapshot a seed means: its moves, type writes and one run of records per block, added to
// an empty engine's snapshot. A direct seed must leave exactly what loading this leaves.
EngineSnapshot with_seed(EngineSnapshot snap, const std::vector<SeedBlock>& blocks) {
    for (const SeedBlock& b : blocks) {
        snap.applied.push_back(b.op);
        snap.moves.push_back(MoveEntry{b.op, b.block, b.parent, b.pos, std::nullopt});
        snap.types.push_back(TypeEntry{b.block, b.label, b.op});
        TextEntry entry{b.block, {}};
        for (std::size_t k = 0; k < b.text.size(); ++k) {
            std::optional<ElemId> anchor;
            // Each character hangs on the right of the one before, and the first on the document
            // start: "abc" gives element 0 with no anchor, 1 on 0 and 2 on 1. Counters restart at
            // 0 in every block, as element ids need to be unique only within one block's sequence.
            if (k > 0) anchor = ElemId{ActorId::BASELINE, k - 1};
            entry.records.push_back(TextRecord{ElemId{ActorId::BASELINE, k}, anchor, Side::Right, b.text[k], false});
        }
        snap.texts.push_back(std::move(entry));
    }
    return snap;
}

// Takes each seed by two routes and requires the same engine from both, so odd trees are covered
// without spelling out what each should become.
TEST(SeedFresh, EqualsTheLoadOfTheSnapshotWithTheSeedAdded) {
    const Pos first = *Pos::between(std::nullopt, std::nullopt, ActorId::BASELINE);
    const Pos second = *Pos::between(first, std::nullopt, ActorId::BASELINE);
    const Pos third = *Pos::between(second, std::nullopt, ActorId::BASELINE);
    // Physical time stays 0 and the index goes in the logical part, so ids ascend with the index,
    // as seed_fresh requires of the list it gets.
    auto seed_op = [](std::uint64_t i) { return OpId{Hlc{0, i}, ActorId::BASELINE}; };
    struct Case {
        const char* name;
        std::vector<SeedBlock> blocks;
    };
    // The ops ascend in every case, while blocks and parents are free to be awkward: a child ahead
    // of its parent, an absent parent, equal positions, cycles of one and two blocks. A direct
    // seed must settle these as a replayed move log does.
    const Case cases[] = {
        {"no blocks", {}},
        {"one empty block", {{seed_op(0), BlockId{0}, Parent::Root, first, "paragraph", U""}}},
        {"one block of one character", {{seed_op(0), BlockId{0}, Parent::Root, first, "paragraph", U"x"}}},
        {"siblings and a nested child, one of them empty",
         {{seed_op(0), BlockId{0}, Parent::Root, first, "heading", U"Plan"},
          {seed_op(1), BlockId{1}, Parent::Root, second, "bullet", U"a \U0001F600 b"},
          {seed_op(2), BlockId{2}, Parent::Block(BlockId{1}), first, "bullet", U""},
          {seed_op(3), BlockId{3}, Parent::Root, third, "task", U"done"}}},
        {"a long run", {{seed_op(0), BlockId{0}, Parent::Root, first, "paragraph", std::u32string(5000, U'q')}}},
        {"a chain three deep beside a later top-level block",
         {{seed_op(0), BlockId{0}, Parent::Root, first, "bullet", U"a"},
          {seed_op(1), BlockId{1}, Parent::Block(BlockId{0}), first, "bullet", U"b"},
          {seed_op(2), BlockId{2}, Parent::Block(BlockId{1}), first, "bullet", U"c"},
          {seed_op(3), BlockId{3}, Parent::Block(BlockId{0}), second, "bullet", U"d"},
          {seed_op(4), BlockId{4}, Parent::Root, second, "paragraph", U"e"}}},
        {"a parent the seed does not hold",
         {{seed_op(0), BlockId{4}, Parent::Block(BlockId{2}), first, "bullet", U"a"},
          {seed_op(1), BlockId{5}, Parent::Block(BlockId{4}), first, "bullet", U"b"}}},
        {"siblings on one position, and a block in the trash",
         {{seed_op(0), BlockId{0}, Parent::Root, first, "paragraph", U"a"},
          {seed_op(1), BlockId{1}, Parent::Root, first, "paragraph", U"b"},
          {seed_op(2), BlockId{2}, Parent::Trash, trash_pos(), "paragraph", U"c"}}},
        {"a child listed before its parent",
         {{seed_op(0), BlockId{1}, Parent::Block(BlockId{2}), first, "bullet", U"a"},
          {seed_op(1), BlockId{2}, Parent::Root, first, "bullet", U"b"}}},
        {"blocks descending while their ops ascend",
         {{seed_op(0), BlockId{3}, Parent::Root, second, "paragraph", U"a"},
          {seed_op(1), BlockId{1}, Parent::Root, first, "paragraph", U"b"}}},
        {"a block under itself", {{seed_op(0), BlockId{0}, Parent::Block(BlockId{0}), first, "bullet", U"a"}}},
        {"two blocks under each other",
         {{seed_op(0), BlockId{1}, Parent::Block(BlockId{2}), first, "bullet", U"a"},
          {seed_op(1), BlockId{2}, Parent::Block(BlockId{1}), first, "bullet", U"b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine direct = make(7);
        // Taken before the seed, so the loaded engine starts with the same actor, clock and
        // counter. The ops minted further down could not match otherwise.
        const EngineSnapshot empty = direct.snapshot();
        ASSERT_TRUE(direct.holds_nothing());
        ASSERT_TRUE(direct.seed_fresh(c.blocks));
        Engine loaded = load(with_seed(empty, c.blocks));
        ASSERT_TRUE(loaded.drain_buffered());
        EXPECT_EQ(direct.snapshot(), loaded.snapshot());
        EXPECT_EQ(testing::converged_state(direct), testing::converged_state(loaded));
        EXPECT_EQ(direct.move_log(), loaded.move_log());
        for (const auto& [block, text] : loaded.texts()) {
            ASSERT_NE(direct.text(block), nullptr);
            EXPECT_EQ(direct.text(block)->records(), text.records());
            EXPECT_EQ(direct.text(block)->size(), text.size());
        }
        // Only the case with no blocks may still count as empty; one block with an empty text is
        // already content.
        EXPECT_EQ(direct.holds_nothing(), c.blocks.empty());
        // The structures behind the lists agree too: the same edits land at the same anchors.
        for (const SeedBlock& b : c.blocks) {
            // Replaces the middle character, or inserts at 0 when there is none to remove. For
            // "Plan" the size is 4 and mid is 2, so the 'a' gives way and the text becomes
            // "Plyzn".
            const std::size_t mid = b.text.size() / 2;
            auto d = direct.apply_text_splice(b.block, mid, b.text.empty() ? 0 : 1, "yz", 20);
            auto l = loaded.apply_text_splice(b.block, mid, b.text.empty() ? 0 : 1, "yz", 20);
            ASSERT_TRUE(d && l);
            EXPECT_EQ(*d, *l);
        }
        // And the tree takes later moves alike: the last block moved under the first, then back.
        if (c.blocks.size() > 1) {
            const SeedBlock& top = c.blocks.front();
            const SeedBlock& last = c.blocks.back();
            for (const Parent& to : {Parent::Block(top.block), Parent::Root}) {
                auto d = direct.mint(Move{last.block, to, second}, 30);
                auto l = loaded.mint(Move{last.block, to, second}, 30);
                ASSERT_TRUE(d && l);
                EXPECT_EQ(*d, *l);
                EXPECT_EQ(testing::converged_state(direct), testing::converged_state(loaded));
            }
        }
        EXPECT_EQ(direct.snapshot(), loaded.snapshot());
    }
}

TEST(SeedFresh, RefusedLeavingTheEngineAlone) {
    const Pos first = *Pos::between(std::nullopt, std::nullopt, ActorId::BASELINE);
    const SeedBlock a{OpId{Hlc{0, 0}, ActorId::BASELINE}, BlockId{0}, Parent::Root, first, "paragraph", U"a"};
    const SeedBlock b{OpId{Hlc{0, 1}, ActorId::BASELINE}, BlockId{1}, Parent::Root, first, "paragraph", U"b"};
    // Keeps b's later op but names a's block, so the list passes the order check and only the
    // repeated block can cause the refusal.
    SeedBlock again = b;
    again.block = BlockId{0};
    Engine touched = make(7);
    ASSERT_TRUE(touched.apply(op(3, 5, SetType{kBlock, "bullet"}), 5, true));
    Engine buffered = make(7);
    // The parent 3:0 never arrives, so this insert can only wait. An engine with nothing but a
    // waiting op does not count as empty either.
    ASSERT_TRUE(buffered.apply(op(3, 5, ins(3, 1, ElemId{ActorId{3}, 0}, U'x')), 5, true));
    ASSERT_EQ(buffered.buffered_count(), 1u);
    struct Case {
        const char* name;
        Engine engine;
        std::vector<SeedBlock> blocks;
        const char* message;
    };
    Case cases[] = {
        {"an engine that holds a type write", touched, {a}, "a direct seed needs an engine that holds nothing"},
        {"an engine that holds a buffered insert", buffered, {a}, "a direct seed needs an engine that holds nothing"},
        {"ops out of order", make(7), {b, a}, "seed ops not strictly ascending (malformed seed)"},
        {"an op repeated", make(7), {a, a}, "seed ops not strictly ascending (malformed seed)"},
        {"a block seeded twice", make(7), {a, again}, "a block is seeded at most once"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the attempt and compared after it, to show that a refused seed has added
        // none of its blocks, even when the first one was well formed.
        const EngineSnapshot before = c.engine.snapshot();
        const std::string state = testing::converged_state(c.engine);
        auto r = c.engine.seed_fresh(c.blocks);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(c.engine.snapshot(), before);
        EXPECT_EQ(testing::converged_state(c.engine), state);
    }
}

// The waiting index is rebuilt on load: a buffered op integrates when what it waits for arrives.
TEST(Snapshot, BufferedOperationsStayUntilTheyCanIntegrate) {
    Engine e = make(3);
    const ElemId a{ActorId{5}, 0};
    const ElemId b{ActorId{5}, 1};
    ASSERT_TRUE(e.apply(op(5, 20, ins(5, 1, a, U'b')), 1, true));
    ASSERT_TRUE(e.apply(op(5, 21, TextDelete{kBlock, b}), 1, true));
    ASSERT_EQ(e.buffered_count(), 2u);

    Engine loaded = load(e.snapshot());
    ASSERT_TRUE(loaded.drain_buffered());
    EXPECT_EQ(loaded.buffered_count(), 2u);
    // a arrives with an earlier time than the two waiting ops. It frees the insert of b, which in
    // turn frees the delete, so one apply empties the buffer.
    ASSERT_TRUE(loaded.apply(op(5, 10, ins(5, 0, std::nullopt, U'a')), 2, true));
    EXPECT_EQ(loaded.buffered_count(), 0u);
    EXPECT_EQ(loaded.visible_text(kBlock), "a");
    // Two elements though one is visible: b was inserted and then deleted, and stays as a
    // tombstone.
    EXPECT_EQ(loaded.text(kBlock)->size(), 2u);
}

// A ready operation placed in the buffer (as a join does) stays there until drained.
TEST(Snapshot, LoadDoesNotDrainTheBuffer) {
    Engine e = make(3);
    ASSERT_TRUE(e.apply(op(5, 10, ins(5, 0, std::nullopt, U'a')), 1, true));
    EngineSnapshot s = e.snapshot();
    // The parent 5:0 is already in the text, so this op is ready and stays buffered only because
    // load does not integrate it.
    const Op pending = op(5, 11, ins(5, 1, ElemId{ActorId{5}, 0}, U'b'));
    s.applied.push_back(pending.id);
    s.buffered.push_back(pending);

    Engine loaded = load(s);
    EXPECT_EQ(loaded.buffered_count(), 1u);
    EXPECT_EQ(loaded.visible_text(kBlock), "a");
    ASSERT_TRUE(loaded.drain_buffered());
    EXPECT_EQ(loaded.buffered_count(), 0u);
    EXPECT_EQ(loaded.visible_text(kBlock), "ab");
}

TEST(Snapshot, MoveLogOutOfOrderOrRepeatedIsRefused) {
    const MoveEntry first{OpId{{5, 0}, ActorId{3}}, kBlock, Parent::Root, Pos{{{Pos::FRESH_DIGIT, ActorId{3}}}}, {}};
    MoveEntry second = first;
    // second is stamped 4 against first's 5, so that pair descends, while the other list repeats
    // one id. The different block leaves the order as the only ground for refusing the pair.
    second.id.clock.physical = 4;
    second.block = kOther;
    for (const auto& moves : {std::vector<MoveEntry>{first, second}, std::vector<MoveEntry>{first, first}}) {
        EngineSnapshot s;
        // A default snapshot belongs to ActorId::BASELINE, which load refuses, so an ordinary
        // actor is set to reach the move log check.
        s.actor = ActorId{3};
        s.moves = moves;
        auto e = Engine::load_snapshot(s);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message, "snapshot move log not strictly ascending (malformed snapshot)");
    }
}

TEST(Snapshot, MalformedTextsAndActorsAreRefused) {
    EngineSnapshot baseline_owner;
    EXPECT_EQ(Engine::load_snapshot(baseline_owner).error().message,
              "ActorId::BASELINE is reserved for first-sync seeding");

    EngineSnapshot orphan;
    orphan.actor = ActorId{3};
    // The record names 3:0 as its parent but no earlier record brings it; a snapshot must list
    // parents before their children.
    orphan.texts.push_back(TextEntry{kBlock, {TextRecord{{ActorId{3}, 1}, ElemId{ActorId{3}, 0}, Side::Right, U'x', false}}});
    EXPECT_EQ(Engine::load_snapshot(orphan).error().message, "a text insert integrates only once its parent is present");

    EngineSnapshot left_start;
    left_start.actor = ActorId{3};
    left_start.texts.push_back(TextEntry{kBlock, {TextRecord{{ActorId{3}, 0}, std::nullopt, Side::Left, U'x', false}}});
    EXPECT_EQ(Engine::load_snapshot(left_start).error().message,
              "a document-start insert must anchor Side::Right (malformed op)");
}

// Touches load before the move log replays, so a trash that did not see another device's edit
// inside its subtree loads suppressed and the block stays in place.
TEST(Snapshot, TrashNotCoveringATouchLoadsSuppressed) {
    const Pos pos{{{Pos::FRESH_DIGIT, ActorId{3}}}};
    EngineSnapshot s;
    s.actor = ActorId{3};
    s.clock = Hlc{30, 0};
    s.applied = {OpId{{10, 0}, ActorId{3}}, OpId{{20, 0}, ActorId{3}}, OpId{{25, 0}, ActorId{9}}};
    // The block is placed at time 10 and trashed at time 20 by actor 3. The trash's frontier says
    // it had seen actor 9 up to 24, but that actor's touch is stamped 25, so 24 < 25 leaves the
    // edit uncovered.
    s.moves = {MoveEntry{OpId{{10, 0}, ActorId{3}}, kBlock, Parent::Root, pos, {}},
               MoveEntry{OpId{{20, 0}, ActorId{3}}, kBlock, Parent::Trash, Pos{{{Pos::FRESH_DIGIT, ActorId::BASELINE}}},
                         DeleteFrontier::List({FrontierEntry{ActorId{9}, Hlc{24, 0}}})}};
    s.touches = {TouchEntry{kBlock, {FrontierEntry{ActorId{9}, Hlc{25, 0}}}}};

    Engine e = load(s);
    ASSERT_EQ(e.move_log().size(), 2u);
    EXPECT_TRUE(e.move_log()[1].suppressed);
    EXPECT_EQ(e.tree_nodes().at(kBlock), (TreeNode{Parent::Root, pos}));
    // The snapshot given did not say that the trash was suppressed, and the one written back
    // equals it: the replay works this out anew.
    EXPECT_EQ(e.snapshot(), s);

    // Covered by the frontier: the trash applies.
    s.moves[1].frontier = DeleteFrontier::List({FrontierEntry{ActorId{9}, Hlc{25, 0}}});
    // A frontier that reaches exactly 25 covers the touch at 25, so the bound is inclusive.
    Engine covered = load(s);
    EXPECT_FALSE(covered.move_log()[1].suppressed);
    EXPECT_EQ(covered.tree_nodes().at(kBlock).parent, Parent::Trash);
}

TEST(Snapshot, ResumeStartsPastTheActorsOwnElements) {
    EngineSnapshot s;
    s.actor = ActorId{9};
    s.clock = Hlc{50, 2};
    s.next_counter = 5;
    std::vector<TextRecord> records{TextRecord{{ActorId{7}, 0}, std::nullopt, Side::Right, U'a', false}};
    // A deleted element still uses up its counter: 7:99 is a tombstone, yet the next free counter
    // for actor 7 is 99 + 1 = 100.
    records.push_back(TextRecord{{ActorId{7}, 99}, ElemId{ActorId{7}, 0}, Side::Right, U'b', true});
    s.texts.push_back(TextEntry{kBlock, records});

    EXPECT_EQ(Engine::highest_own_counter(ActorId{7}, s), 100u);
    EXPECT_EQ(Engine::highest_own_counter(ActorId{9}, s), 0u);
    auto e = Engine::resume_from_snapshot(ActorId{7}, s);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->actor(), ActorId{7});
    // The larger of the stored 5 and the computed 100. Counting on from 5 would in time reach 99
    // and mint an id that is already in use.
    EXPECT_EQ(e->next_counter(), 100u);
    EXPECT_EQ(e->clock(), (Hlc{50, 2}));  // raised only by the next tick or received op

    // A buffered insert of the actor counts too; a larger stored counter is kept.
    s.buffered.push_back(op(7, 60, ins(7, 120, ElemId{ActorId{4}, 1}, U'z')));
    EXPECT_EQ(Engine::highest_own_counter(ActorId{7}, s), 121u);
    s.next_counter = 500;
    EXPECT_EQ(Engine::resume_from_snapshot(ActorId{7}, s)->next_counter(), 500u);
}

}  // namespace
}  // namespace tovel::sync_engine
