/*
 * Exercises the engine through its two ways in: local edits (apply_text_splice and mint), which
 * return the operations they create, and operations from elsewhere given to apply. Operations
 * whose dependencies are absent wait in a buffer and are integrated once these arrive, so the
 * tests compare visible text, clocks, counters and touches after different arrival orders.
 * Refusals must leave the state as it was, while a fault found during integration is permanent.
 * The later tests compare an indexed lookup with a plain scan and check that concurrent typing
 * converges.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "engine_fixtures.hpp"

namespace tovel::sync_engine {
namespace {

constexpr BlockId kBlock{1};

// Builds an insert as a remote author would send it. The same actor signs the operation and owns
// the element, but phys orders the operation while counter names the element, so the two can vary
// independently.
Op ins(std::uint64_t actor, std::uint64_t phys, std::uint64_t counter, std::optional<ElemId> parent,
       char32_t ch, Side side = Side::Right, BlockId block = kBlock) {
    return Op{OpId{{phys, 0}, ActorId{actor}}, TextInsert{block, ElemId{ActorId{actor}, counter}, parent, side, ch}};
}

TEST(EngineTest, CreateRefusesBaselineActor) {
    auto e = Engine::create(ActorId::BASELINE);
    // Must be an ASSERT: reading error() on a result that holds an engine is undefined.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "ActorId::BASELINE is reserved for first-sync seeding");
}

// What callers derive from an engine is kept while its revision stands: every change, from
// any entry, must move it, and only a copy of the same state may share it.
TEST(EngineTest, RevisionMovesWithEveryChangeAndStaysWithACopy) {
    Engine e = make(3);
    Engine other = make(3);
    // Two engines with equal empty state still differ, so a revision identifies one engine's state
    // over time and is not computed from its content.
    EXPECT_NE(e.revision(), other.revision());

    std::uint64_t last = e.revision();
    // Compares with the revision after the previous step and then makes the current one the new
    // reference, so it has to follow directly on the step it names.
    auto moved = [&](const char* what) {
        EXPECT_NE(e.revision(), last) << what;
        last = e.revision();
    };
    ASSERT_TRUE(e.apply_text_splice(kBlock, 0, 0, "ab", 1));
    moved("an own splice");
    ASSERT_TRUE(e.apply(ins(4, 2, 1, std::nullopt, 'z'), 2, true));
    moved("a remote op");
    ASSERT_TRUE(e.apply(ins(4, 5, 3, ElemId{ActorId{4}, 2}, 'w'), 3, true));  // waits for its anchor
    moved("an op that waits");
    // Element 2 hangs on element 1, which is present, so it goes in at once, and element 3 can
    // then follow it out of the buffer.
    ASSERT_TRUE(e.apply(ins(4, 4, 2, ElemId{ActorId{4}, 1}, 'y'), 4, true));
    moved("an op that lets the waiting one in");
    EXPECT_EQ(e.buffered_count(), 0u);
    auto pos = Pos::after(std::nullopt, std::nullopt, e.actor());
    ASSERT_TRUE(pos);
    ASSERT_TRUE(e.mint(Create{BlockId{9}, Parent::Root, *pos, "paragraph"}, 5));
    moved("a minted op");

    const Engine copy = e;
    EXPECT_EQ(copy.revision(), e.revision());
    EXPECT_EQ(copy.visible_text(kBlock), e.visible_text(kBlock));
    // Loading gives the same content a new revision; what was derived from the original does not
    // carry over to the loaded engine.
    auto loaded = Engine::load_snapshot(e.snapshot());
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->revision(), e.revision());
}

TEST(EngineTest, SpliceReplacesMiddleCharacter) {
    Engine e = make(3);
    ASSERT_TRUE(e.apply_text_splice(kBlock, 0, 0, "abc", 1));
    // The ids are taken before the splice, because afterwards b is no longer visible and could not
    // be looked up by position.
    const auto before = e.text(kBlock)->visible();
    ASSERT_EQ(before.size(), 3u);

    auto ops = e.apply_text_splice(kBlock, 1, 1, "XY", 2);
    ASSERT_TRUE(ops.has_value()) << ops.error().message;
    EXPECT_EQ(e.visible_text(kBlock), "aXYc");
    ASSERT_EQ(ops->size(), 3u);
    // Delete of b, then X on the left side of b (the element after a), then Y right of X.
    const auto& del = std::get<TextDelete>((*ops)[0].body);
    EXPECT_EQ(del.target, before[1].id);
    const auto& x = std::get<TextInsert>((*ops)[1].body);
    EXPECT_EQ(x.parent, before[1].id);
    EXPECT_EQ(x.side, Side::Left);
    EXPECT_EQ(x.ch, U'X');
    const auto& y = std::get<TextInsert>((*ops)[2].body);
    EXPECT_EQ(y.parent, x.id);
    EXPECT_EQ(y.side, Side::Right);
    // Each minted operation has its own tick at the same now_ms.
    EXPECT_EQ((*ops)[0].id.clock, (Hlc{2, 0}));
    EXPECT_EQ((*ops)[2].id.clock, (Hlc{2, 2}));
    // Inserts use up element counters and deletes do not: a, b and c took 0 to 2, X and Y took 3
    // and 4. The delete did use a clock tick, {2, 0}, which is why Y has {2, 2}.
    EXPECT_EQ(e.next_counter(), 5u);
}

// With no neighbour to hang on, the first character has no parent and sits on the right side of
// the text's start. It also gets the actor's first counter, 0.
TEST(EngineTest, SpliceAtStartOfEmptyBlockHangsOnTextStart) {
    Engine e = make(3);
    auto ops = e.apply_text_splice(kBlock, 0, 0, "X", 7);
    ASSERT_TRUE(ops.has_value());
    ASSERT_EQ(ops->size(), 1u);
    const auto& x = std::get<TextInsert>(ops->front().body);
    EXPECT_EQ(x.parent, std::nullopt);
    EXPECT_EQ(x.side, Side::Right);
    EXPECT_EQ(x.id, (ElemId{ActorId{3}, 0}));
}

TEST(EngineTest, SpliceRefusalsLeaveEngineUnchanged) {
    Engine e = make(3);
    ASSERT_TRUE(e.apply_text_splice(kBlock, 0, 0, "abc", 1));
    const auto applied = e.applied();
    const Hlc clock = e.clock();

    // Offset 2 plus 2 deleted characters ends at 4, beyond the 3 visible ones. The range is
    // refused whole and not cut down to what exists.
    auto range = e.apply_text_splice(kBlock, 2, 2, "", 2);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().message, "splice range 2..4 exceeds visible length 3");
    auto zero = e.apply_text_splice(kBlock, 0, 1, "q", 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "now_ms must be positive — physical 0 is the baseline band");
    // The byte FF cannot occur in UTF-8, so the text is refused before any character of it is
    // inserted.
    auto bad_utf8 = e.apply_text_splice(kBlock, 0, 0, "\xFF", 2);
    ASSERT_FALSE(bad_utf8);

    EXPECT_EQ(e.applied(), applied);
    EXPECT_EQ(e.clock(), clock);
    EXPECT_EQ(e.visible_text(kBlock), "abc");
    // A refused request is not a fault: a fault would block the valid splice that follows.
    EXPECT_FALSE(e.fault().has_value());
    // Still usable afterwards.
    ASSERT_TRUE(e.apply_text_splice(kBlock, 3, 0, "d", 3));
    EXPECT_EQ(e.visible_text(kBlock), "abcd");
}

TEST(EngineTest, RepeatedRemoteOperationChangesNothing) {
    Engine e = make(1);
    const Op op = ins(2, 50, 0, std::nullopt, 'a');
    ASSERT_TRUE(e.apply(op, 10, true));
    const Hlc clock = e.clock();
    const auto touches = e.touches();
    // The second delivery comes at a later local time, 99 instead of 10, which would show up in
    // the clock if a repeat were still counted.
    ASSERT_TRUE(e.apply(op, 99, true));
    EXPECT_EQ(e.clock(), clock);
    EXPECT_EQ(e.touches(), touches);
    EXPECT_EQ(e.visible_text(kBlock), "a");
    EXPECT_EQ(e.applied().size(), 1u);

    // The same for a buffered one: the buffer keeps a single copy.
    const Op orphan = ins(2, 60, 5, ElemId{ActorId{2}, 4}, 'z');
    ASSERT_TRUE(e.apply(orphan, 10, true));
    ASSERT_TRUE(e.apply(orphan, 10, true));
    EXPECT_EQ(e.buffered_count(), 1u);
}

TEST(EngineTest, BuffersUntilDependenciesArrive) {
    Engine e = make(1);
    const Op a = ins(2, 50, 0, std::nullopt, 'a');
    const Op b = ins(2, 51, 1, ElemId{ActorId{2}, 0}, 'b');
    const Op c = ins(2, 52, 2, ElemId{ActorId{2}, 1}, 'c');
    const Op del_b{OpId{{53, 0}, ActorId{2}}, TextDelete{kBlock, ElemId{ActorId{2}, 1}}};

    // The operations arrive in reverse dependency order: the delete and c both need b, and b needs
    // a. A delete has to wait as well, since there is no element yet for it to mark.
    ASSERT_TRUE(e.apply(del_b, 1, true));
    ASSERT_TRUE(e.apply(c, 1, true));
    ASSERT_TRUE(e.apply(b, 1, true));
    EXPECT_EQ(e.buffered_count(), 3u);
    EXPECT_FALSE(e.is_ready(b));
    EXPECT_EQ(e.buffered(), (std::vector<Op>{del_b, c, b}));  // arrival order
    // Draining with nothing ready changes nothing.
    ASSERT_TRUE(e.drain_buffered());
    EXPECT_EQ(e.buffered_count(), 3u);

    // One arrival has to empty the whole buffer. a lets in b, and b then lets in c and the delete,
    // although both stand before b in the buffer, so draining must go on until nothing more
    // becomes ready.
    ASSERT_TRUE(e.apply(a, 1, true));
    EXPECT_EQ(e.buffered_count(), 0u);
    EXPECT_EQ(e.visible_text(kBlock), "ac");
}

// An engine may get its own earlier operations back, for example when they are replayed into a
// fresh one. New ids must then start above the highest counter seen, or they would repeat an
// existing element id.
TEST(EngineTest, OwnReplayedInsertRaisesCounter) {
    Engine e = make(4);
    ASSERT_TRUE(e.apply(ins(4, 9, 41, std::nullopt, 'q'), 1, true));
    EXPECT_EQ(e.next_counter(), 42u);
    // A lower counter that arrives later, here 3 after 41, must not pull the next one back down.
    ASSERT_TRUE(e.apply(ins(4, 10, 3, std::nullopt, 'r'), 1, true));
    EXPECT_EQ(e.next_counter(), 42u);
    auto ops = e.apply_text_splice(kBlock, 0, 0, "s", 20);
    ASSERT_TRUE(ops);
    EXPECT_EQ(std::get<TextInsert>(ops->front().body).id.counter, 42u);
}

TEST(EngineTest, MintsAtSameTimeCountLogically) {
    Engine e = make(4);
    auto a = e.mint(Create{BlockId{1}, Parent::Root, Pos{{{0x80000000, ActorId{4}}}}, "paragraph"}, 30);
    // Both operations are minted in millisecond 30, so the logical part of the clock goes from 0
    // to 1 and keeps their ids distinct and in order.
    auto b = e.mint(SetType{BlockId{1}, "heading:2"}, 30);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, (OpId{{30, 0}, ActorId{4}}));
    EXPECT_EQ(b->id, (OpId{{30, 1}, ActorId{4}}));
    EXPECT_EQ(e.types().at(BlockId{1}).label, "heading:2");
    EXPECT_EQ(e.actor_clocks().at(ActorId{4}), (Hlc{30, 1}));
}

TEST(EngineTest, MintRefusesUnreadyOrMalformedBodies) {
    Engine e = make(4);
    // Unlike apply, mint does not buffer: an operation of the engine's own must be ready to
    // integrate at once, so a missing parent is an error here.
    auto orphan = e.mint(TextInsert{kBlock, ElemId{ActorId{4}, 0}, ElemId{ActorId{9}, 9}, Side::Right, 'a'}, 5);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "a text insert integrates only once its parent is present");
    auto del = e.mint(TextDelete{kBlock, ElemId{ActorId{9}, 9}}, 5);
    ASSERT_FALSE(del);
    // The trash cannot be named as a parent by a move, and the refusal comes before the operation
    // gets a clock tick.
    auto into_trash = e.mint(Move{BlockId{2}, Parent::Trash, Pos{{{5, ActorId{4}}}}}, 5);
    ASSERT_FALSE(into_trash);
    EXPECT_EQ(into_trash.error().message, "create or move names the trash as its parent");
    EXPECT_TRUE(e.applied().empty());
    // Still the initial clock, so none of the three refusals used up a tick.
    EXPECT_EQ(e.clock(), (Hlc{0, 0}));
}

TEST(EngineTest, MalformedRemoteInsertIsRefusedWithoutChange) {
    Engine e = make(1);
    ASSERT_TRUE(e.apply(ins(2, 5, 0, std::nullopt, 'a'), 1, true));
    // Another actor's operation reuses the id of the existing element a. The operation id is new,
    // so this is no harmless repeat but a conflict, and it is refused.
    auto dup = e.apply(Op{OpId{{6, 0}, ActorId{3}}, TextInsert{kBlock, ElemId{ActorId{2}, 0}, std::nullopt, Side::Right, 'b'}}, 1, true);
    ASSERT_FALSE(dup);
    // Without a parent the insert hangs on the start of the text, and nothing can stand to the
    // left of that.
    auto left = e.apply(Op{OpId{{7, 0}, ActorId{3}}, TextInsert{kBlock, ElemId{ActorId{3}, 0}, std::nullopt, Side::Left, 'c'}}, 1, true);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, "a document-start insert must anchor Side::Right (malformed op)");
    EXPECT_EQ(e.applied().size(), 1u);
    EXPECT_EQ(e.visible_text(kBlock), "a");
    // The bad operations were refused on arrival, before any integration, so the engine stays
    // usable, unlike in the drain test below.
    EXPECT_FALSE(e.fault());
}

// A fault found while integrating an operation that was already accepted stops the engine
// for good instead of letting it continue on a partial state.
TEST(EngineTest, FaultDuringDrainStopsTheEngine) {
    Engine e = make(1);
    // Two different buffered inserts claim the same element id under the same parent.
    ASSERT_TRUE(e.apply(ins(2, 6, 1, ElemId{ActorId{2}, 0}, 'b'), 1, true));
    // The operation ids differ, so this is not dropped as a repeat, and with the parent absent the
    // clash between the two element ids does not surface yet.
    ASSERT_TRUE(e.apply(Op{OpId{{7, 0}, ActorId{2}}, TextInsert{kBlock, ElemId{ActorId{2}, 1}, ElemId{ActorId{2}, 0}, Side::Left, 'c'}}, 1, true));
    // The arrival of the parent makes both waiting inserts ready. The first takes id 1 and the
    // second then collides with it, so the error is returned by the apply of a, which is itself
    // well formed.
    auto r = e.apply(ins(2, 5, 0, std::nullopt, 'a'), 1, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "duplicate element id ElemId { actor: ActorId(2), counter: 1 } in a block's sequence (malformed op stream)");
    ASSERT_TRUE(e.fault());
    // Every later call has to report the stored fault, even for a splice that would be valid by
    // itself.
    auto later = e.apply_text_splice(kBlock, 0, 0, "x", 9);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), *e.fault());
}

TEST(EngineTest, VersionOneOperationRecordsNoTouch) {
    Engine e = make(1);
    // The last argument decides whether a touch is recorded. With false the author's clock still
    // advances, but the block gets no entry until the second operation, which passes true.
    ASSERT_TRUE(e.apply(ins(2, 5, 0, std::nullopt, 'a'), 1, false));
    EXPECT_EQ(e.actor_clocks().at(ActorId{2}), (Hlc{5, 0}));
    EXPECT_TRUE(e.touches().empty());
    ASSERT_TRUE(e.apply(ins(2, 6, 1, ElemId{ActorId{2}, 0}, 'b'), 1, true));
    EXPECT_EQ(e.touches().at(kBlock).at(ActorId{2}), (Hlc{6, 0}));
}

TEST(EngineTest, BaselineOperationsSkipBookkeeping) {
    Engine e = make(1);
    // Baseline operations carry physical time 0. They build the tree and the text like others, but
    // leave no trace in the clocks or touches, even though touches are asked for here.
    ASSERT_TRUE(e.apply(Op{OpId{{0, 0}, ActorId::BASELINE}, Create{BlockId{0}, Parent::Root, Pos{{{0x80000000, ActorId::BASELINE}}}, "paragraph"}}, 1, true));
    ASSERT_TRUE(e.apply(Op{OpId{{0, 1}, ActorId::BASELINE}, TextInsert{BlockId{0}, ElemId{ActorId::BASELINE, 0}, std::nullopt, Side::Right, 'h'}}, 1, true));
    EXPECT_TRUE(e.actor_clocks().empty());
    EXPECT_TRUE(e.touches().empty());
    EXPECT_EQ(e.visible_text(BlockId{0}), "h");
    EXPECT_EQ(e.sorted_children(Parent::Root), (std::vector<BlockId>{BlockId{0}}));
}

// Whether any text but `block`'s holds `id`, read from every text the engine shows.
bool in_other_block_by_scan(const Engine& e, BlockId block, const ElemId& id) {
    for (const auto& [b, t] : e.texts()) {
        if (b != block && t.contains(id)) {
            return true;
        }
    }
    return false;
}

// Every element any text holds, those of ids no text holds, and a baseline id or two, asked for
// every block: the engine's answer against a scan of every text.
void expect_other_block_answers_as_a_scan(const Engine& e, const std::string& what) {
    // Duplicates in this list do no harm; an id is merely asked for more than once.
    std::vector<ElemId> ids;
    for (const auto& [b, t] : e.texts()) {
        for (const TextRecord& r : t.records()) {
            ids.push_back(r.id);
        }
    }
    // These probes cover ids that may be absent, such as counter 999, where the answer has to be
    // no for every block.
    for (std::uint64_t actor : {0u, 2u, 3u, 4u, 7u}) {
        for (std::uint64_t counter : {0u, 1u, 5u, 999u}) {
            ids.push_back(ElemId{ActorId{actor}, counter});
        }
    }
    // Counts the cases where the scan says yes. Without the check at the end, an engine that
    // always answers no would pass on a state in which no text holds anything.
    std::size_t found = 0;
    // The range goes beyond the blocks that have text, since asking about an empty or unknown
    // block must work too.
    for (std::uint64_t block = 0; block <= 10; ++block) {
        for (const ElemId& id : ids) {
            const bool expected = in_other_block_by_scan(e, BlockId{block}, id);
            found += expected ? 1 : 0;
            EXPECT_EQ(e.element_in_other_block(BlockId{block}, id), expected)
                << what << ": block " << block << ", " << to_string(id);
        }
    }
    EXPECT_GT(found, 0u) << what;
}

TEST(EngineTest, ElementInOtherBlockAnswersAsAScanOfEveryText) {
    // Three actors type chains of characters into four blocks, each chain hanging on its last
    // character, arriving in a shuffled order so that many wait in the buffer first.
    std::vector<Op> ops;
    // phys rises across all actors, so each of the 24 + 24 + 18 = 66 operations has its own id.
    std::uint64_t phys = 1;
    for (std::uint64_t actor : {2u, 3u, 4u}) {
        // The counter runs on from block to block, while the parent is reset for each one. Actor 4
        // skips block 2, so its elements 0 to 5 are in block 1, 6 to 11 in block 4 and 12 to 17 in
        // block 8.
        std::uint64_t counter = 0;
        for (std::uint64_t block : {1u, 2u, 4u, 8u}) {
            if (actor == 4 && block == 2) {
                continue;
            }
            std::optional<ElemId> parent;
            for (int k = 0; k < 6; ++k) {
                const ElemId id{ActorId{actor}, counter++};
                ops.push_back(Op{OpId{{phys++, 0}, ActorId{actor}},
                                 TextInsert{BlockId{block}, id, parent, Side::Right, U'a' + static_cast<char32_t>(k)}});
                parent = id;
            }
        }
    }
    // A shuffle with a fixed seed, so a failure comes back in the same order on each run. Unsigned
    // overflow wraps by definition, and the shift takes the upper bits, which vary better than the
    // low ones in this kind of generator.
    std::uint64_t state = 12345;
    for (std::size_t i = ops.size(); i > 1; --i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(ops[i - 1], ops[(state >> 33) % i]);
    }

    Engine remote = make(1);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        ASSERT_TRUE(remote.apply(ops[i], 100 + i, true));
        // Checked after 34 of the 66 operations. Elements that still wait in the buffer are in no
        // text yet, so the engine must not count them.
        if (i == ops.size() / 2) {
            expect_other_block_answers_as_a_scan(remote, "half arrived");
        }
    }
    // Everything has arrived, so nothing may be left waiting whatever the order was.
    ASSERT_EQ(remote.buffered_count(), 0u);
    // The engine's own typing lands in a block of its own and in one the others wrote in.
    ASSERT_TRUE(remote.apply_text_splice(BlockId{5}, 0, 0, "own", 500));
    ASSERT_TRUE(remote.apply_text_splice(BlockId{2}, 0, 0, "xy", 501));
    expect_other_block_answers_as_a_scan(remote, "applied and minted");

    // A copy and a loaded engine must answer by themselves, whether the lookup data is carried
    // over or built anew from the texts.
    const Engine copied = remote;
    expect_other_block_answers_as_a_scan(copied, "copied");
    const EngineSnapshot snap = remote.snapshot();
    expect_other_block_answers_as_a_scan(load(snap), "loaded");

    // One id in two blocks (which only a received state check refuses) is in the other block
    // from either side.
    EngineSnapshot twice = snap;
    // Element {2, 0} is already in block 1, so the extra entry puts it in block 9 as well. Seen
    // from 9 the other holder is 1, and seen from 1 it is 9, so remembering a single block per id
    // would get one of them wrong.
    twice.texts.push_back(
        TextEntry{BlockId{9}, {TextRecord{ElemId{ActorId{2}, 0}, std::nullopt, Side::Right, U'z', false}}});
    const Engine doubled = load(twice);
    EXPECT_TRUE(doubled.element_in_other_block(BlockId{9}, ElemId{ActorId{2}, 0}));
    expect_other_block_answers_as_a_scan(doubled, "one id in two blocks");

    // A seeded page, then remote typing in it.
    Engine seeded = make(1);
    std::vector<SeedBlock> seed;
    // b gives each block its own tick, id and position, with the position digit rising so that the
    // blocks keep the order of the list.
    for (std::uint64_t b = 1; b <= 3; ++b) {
        seed.push_back(SeedBlock{OpId{{0, b}, ActorId::BASELINE}, BlockId{b}, Parent::Root,
                                 Pos{{{Pos::FRESH_DIGIT + static_cast<std::uint32_t>(b), ActorId::BASELINE}}},
                                 "paragraph", U"seeded"});
    }
    ASSERT_TRUE(seeded.seed_fresh(seed));
    expect_other_block_answers_as_a_scan(seeded, "seeded");
    ASSERT_TRUE(seeded.apply(ins(3, 1000, 0, ElemId{ActorId::BASELINE, 2}, U'q', Side::Right, BlockId{2}), 1000, true));
    ASSERT_TRUE(seeded.apply(ins(3, 1001, 1, std::nullopt, U'r', Side::Right, BlockId{3}), 1001, true));
    expect_other_block_answers_as_a_scan(seeded, "seeded and typed in");
}

// Actor 5 types "xy" and actor 9 types "ab", both at the start of the same block; every
// arrival order of the four operations (with dependencies buffered) gives "xyab".
TEST(EngineTest, ConcurrentTypingConvergesInEveryArrivalOrder) {
    Engine e5 = make(5);
    Engine e9 = make(9);
    // Both actors type at time 10, so the clocks of their operations are equal in pairs and only
    // the actor ids can tell them apart.
    auto xy = e5.apply_text_splice(kBlock, 0, 0, "xy", 10);
    auto ab = e9.apply_text_splice(kBlock, 0, 0, "ab", 10);
    ASSERT_TRUE(xy && ab);
    std::vector<Op> all = *xy;
    all.insert(all.end(), ab->begin(), ab->end());
    // next_permutation visits all orders only when it starts from the sorted one; the count of 4!
    // = 24 confirms that it did.
    std::vector<int> idx = {0, 1, 2, 3};
    int orders = 0;
    do {
        // A fresh engine for each order, since one that already holds the operations would treat
        // them as repeats and prove nothing.
        Engine r = make(7);
        for (int k : idx) ASSERT_TRUE(r.apply(all[static_cast<std::size_t>(k)], 20, true));
        EXPECT_EQ(r.visible_text(kBlock), "xyab");
        EXPECT_EQ(r.buffered_count(), 0u);
        ++orders;
    } while (std::next_permutation(idx.begin(), idx.end()));
    EXPECT_EQ(orders, 24);
    // Each author receives the other's operations on top of its own text and must reach the same
    // result as the neutral receiver, actor 7.
    for (const Op& op : *ab) ASSERT_TRUE(e5.apply(op, 20, true));
    for (const Op& op : *xy) ASSERT_TRUE(e9.apply(op, 20, true));
    EXPECT_EQ(e5.visible_text(kBlock), "xyab");
    EXPECT_EQ(e9.visible_text(kBlock), "xyab");
}

}  // namespace
}  // namespace tovel::sync_engine
