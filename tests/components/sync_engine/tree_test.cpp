/*
 * Drives the engine with hand-built operations and checks where blocks end up, which moves are
 * flagged as cycles and which trashes are suppressed. Small builders turn an id, a block and a
 * place into an Op; apply_all feeds a list in the given order, while in_every_order replays a set
 * in each permutation on a new engine. Tests then read the placement from tree_nodes and the
 * verdict on a single operation from the move log through record_of. Expected results follow from
 * ids, compared by clock first and then by actor, so they must hold whichever operation arrives
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "engine_fixtures.hpp"

namespace tovel::sync_engine {
namespace {

constexpr BlockId kA{1};
constexpr BlockId kB{2};
constexpr BlockId kC{3};

// The second clock component stays 0, so ids built here differ by phys first and by actor on a
// tie.
OpId id(std::uint64_t phys, std::uint64_t actor) { return OpId{{phys, 0}, ActorId{actor}}; }
Pos pos(std::uint32_t digit, std::uint64_t actor = 1) { return Pos{{{digit, ActorId{actor}}}}; }

Op create(OpId i, BlockId b, Parent p, Pos at, std::string label = "paragraph") {
    return Op{i, Create{b, p, std::move(at), std::move(label)}};
}
Op move(OpId i, BlockId b, Parent p, Pos at) { return Op{i, Move{b, p, std::move(at)}}; }
Op trash(OpId i, BlockId b, std::optional<std::vector<FrontierEntry>> f) { return Op{i, Trash{b, std::move(f)}}; }
Op set_type(OpId i, BlockId b, std::string label) { return Op{i, SetType{b, std::move(label)}}; }
// The element id borrows its actor from the op id, so the character belongs to the author of the
// op. A caller that inserts twice as one actor must pass a new counter.
Op insert_at_start(OpId i, BlockId b, std::uint64_t counter, char32_t ch) {
    return Op{i, TextInsert{b, ElemId{i.actor, counter}, std::nullopt, Side::Right, ch}};
}

void apply_all(Engine& e, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        // The second argument is the same for each op, so no expected order can come from it.
        auto r = e.apply(op, 1000, true);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
}

// Every arrival order of `ops` after `base` ends with the same placement, which `check` tests.
template <typename Check>
void in_every_order(const std::vector<Op>& base, std::vector<Op> ops, Check check) {
    std::vector<std::size_t> idx(ops.size());
    // The indices start sorted because next_permutation returns false on wrapping round to the
    // sorted order; from another start some orders would be left out.
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    do {
        // A new engine for each order keeps one permutation from leaving state behind for the
        // next. Three ops would mean six engines.
        Engine e = make(77);
        apply_all(e, base);
        for (std::size_t k : idx) {
            auto r = e.apply(ops[k], 1000, true);
            ASSERT_TRUE(r.has_value()) << r.error().message;
        }
        check(e);
    } while (std::next_permutation(idx.begin(), idx.end()));
}

const MoveRecord& record_of(const Engine& e, const OpId& i) {
    auto it = std::find_if(e.move_log().begin(), e.move_log().end(), [&](const MoveRecord& r) { return r.id == i; });
    EXPECT_NE(it, e.move_log().end());
    return *it;
}

std::vector<Op> two_root_blocks() {
    return {create(id(1, 1), kA, Parent::Root, pos(0x40000000)), create(id(2, 1), kB, Parent::Root, pos(0x80000000))};
}

TEST(TreeTest, CrossedMovesSkipTheHigherOperation) {
    const OpId a_under_b = id(10, 5);
    // With A already under B, putting B under A would close a loop, so this move is skipped and B
    // stays at the root. When it arrives first it has to be undone once the lower id comes in,
    // which is why both orders run.
    const OpId b_under_a = id(10, 9);  // same clock, higher actor: the higher id
    in_every_order(two_root_blocks(),
                   {move(a_under_b, kA, Parent::Block(kB), pos(0x80000000, 5)),
                    move(b_under_a, kB, Parent::Block(kA), pos(0x80000000, 9))},
                   [&](const Engine& e) {
                       EXPECT_EQ(e.tree_nodes().at(kA).parent, Parent::Block(kB));
                       EXPECT_EQ(e.tree_nodes().at(kB).parent, Parent::Root);
                       EXPECT_TRUE(record_of(e, b_under_a).cycle);
                       EXPECT_FALSE(record_of(e, a_under_b).cycle);
                   });
}

TEST(TreeTest, MoveUnderOwnDescendantIsSkipped) {
    Engine e = make(1);
    apply_all(e, {create(id(1, 1), kA, Parent::Root, pos(0x40000000)),
                  create(id(2, 1), kB, Parent::Block(kA), pos(0x80000000)),
                  create(id(3, 1), kC, Parent::Block(kB), pos(0x80000000)),
                  move(id(4, 2), kA, Parent::Block(kC), pos(0x80000000, 2))});
    // The whole node is compared, so a skipped move must leave the position at 0x40000000 as well
    // as the parent.
    EXPECT_EQ(e.tree_nodes().at(kA), (TreeNode{Parent::Root, pos(0x40000000)}));
    EXPECT_TRUE(record_of(e, id(4, 2)).cycle);
    EXPECT_EQ(e.subtree(kA), (std::vector<BlockId>{kA, kB, kC}));
}

// Actor 2 trashes block A (with child B) having seen actor 1 up to clock 5; actor 1 edits.
struct TrashCase {
    const char* name;
    // For each actor, the clock up to which the trashing device had seen its operations; nullopt
    // stands for having seen everything.
    std::optional<std::vector<FrontierEntry>> frontier;
    Op edit;
    // True when the trash must be undone because of the edit.
    bool suppressed;
};

TEST(TreeTest, TrashSuppressionTable) {
    const std::vector<Op> base = {create(id(1, 1), kA, Parent::Root, pos(0x40000000)),
                                  create(id(2, 1), kB, Parent::Block(kA), pos(0x80000000)),
                                  create(id(3, 1), kC, Parent::Root, pos(0x80000000))};
    const std::vector<FrontierEntry> seen5 = {{ActorId{1}, {5, 0}}};
    const std::vector<FrontierEntry> seen9 = {{ActorId{1}, {9, 0}}};
    // The trash has id (7, 2). An edit at clock 8 by actor 1 lies beyond seen5 and revives the
    // block, but lies within seen9 and does not. In the missing-actor case clock 4 is below the
    // trash's 7 and still counts as unseen, so the frontier matters, not the order of ids.
    // Renumbering an ordered item is exempt, whereas the type change counts even though
    // "paragraph" is the label B got from create.
    const TrashCase cases[] = {
        {"uncovered insert in the block", seen5, insert_at_start(id(8, 1), kA, 0, 'x'), true},
        {"uncovered insert in a child", seen5, insert_at_start(id(8, 1), kB, 0, 'x'), true},
        {"covered insert", seen9, insert_at_start(id(8, 1), kA, 0, 'x'), false},
        {"actor missing from the frontier", std::vector<FrontierEntry>{{ActorId{3}, {99, 0}}},
         insert_at_start(id(4, 1), kA, 0, 'x'), true},
        {"frontier All", std::nullopt, insert_at_start(id(8, 1), kA, 0, 'x'), false},
        {"own author edits the trashed block", seen5, insert_at_start(id(8, 2), kA, 0, 'x'), false},
        {"ordered renumbering", seen5, set_type(id(8, 1), kB, "ordered:3"), false},
        {"type change", seen5, set_type(id(8, 1), kB, "paragraph"), true},
        {"block moved under the trashed one", seen5, move(id(8, 1), kC, Parent::Block(kA), pos(0x90000000)), true},
        {"edit outside the subtree", seen5, insert_at_start(id(8, 1), kC, 0, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OpId t = id(7, 2);
        // Two orders per case: the edit may come after the trash has taken effect, and the verdict
        // must then change in retrospect.
        in_every_order(base, {trash(t, kA, c.frontier), c.edit}, [&](const Engine& e) {
            EXPECT_EQ(record_of(e, t).suppressed, c.suppressed);
            if (c.suppressed) {
                // Back at its old place and position, children intact.
                EXPECT_EQ(e.tree_nodes().at(kA), (TreeNode{Parent::Root, pos(0x40000000)}));
                EXPECT_EQ(e.tree_nodes().at(kB).parent, Parent::Block(kA));
            } else {
                EXPECT_EQ(e.tree_nodes().at(kA).parent, Parent::Trash);
            }
        });
    }
}

TEST(TreeTest, LateOperationsGiveTheSameStateAsOrderedOnes) {
    std::vector<Op> ops = two_root_blocks();
    ops.push_back(create(id(3, 2), kC, Parent::Block(kA), pos(0x80000000, 2)));
    ops.push_back(move(id(4, 3), kA, Parent::Block(kB), pos(0x80000000, 3)));
    // By now C is under A and A under B, so B under C would close the loop B, C, A.
    ops.push_back(move(id(5, 1), kB, Parent::Block(kC), pos(0x80000000, 1)));  // cycle once A is under B
    ops.push_back(trash(id(6, 2), kC, std::vector<FrontierEntry>{{ActorId{1}, {2, 0}}}));
    ops.push_back(move(id(7, 3), kC, Parent::Root, pos(0x20000000, 3)));
    Engine ordered = make(50);
    apply_all(ordered, ops);
    // Reversed delivery brings each move and the trash before the create of its block, and the
    // engine must accept them and still converge.
    std::reverse(ops.begin(), ops.end());
    Engine reversed = make(50);
    apply_all(reversed, ops);
    EXPECT_EQ(reversed.tree_nodes(), ordered.tree_nodes());
    EXPECT_EQ(reversed.move_log(), ordered.move_log());
    EXPECT_TRUE(record_of(ordered, id(5, 1)).cycle);
    // C comes first with digit 0x20000000 against 0x80000000 for B; A is missing since it moved
    // under B.
    EXPECT_EQ(ordered.sorted_children(Parent::Root), (std::vector<BlockId>{kC, kB}));
}

TEST(TreeTest, TypeRegisterKeepsTheHighestWriter) {
    // Actor 9 outranks actor 1, yet the later clock wins: (6, 1) is above (5, 9).
    const Op older = set_type(id(5, 9), kA, "heading:1");
    const Op newer = set_type(id(6, 1), kA, "quote:>");
    // The base is empty, so the register must hold a type for a block that has not been created.
    in_every_order({}, {older, newer}, [&](const Engine& e) {
        EXPECT_EQ(e.types().at(kA), (TypeRegister{"quote:>", id(6, 1)}));
    });
    std::map<BlockId, TypeRegister> regs;
    TypeRegister::write(regs, kA, id(6, 1), "paragraph");
    TypeRegister::write(regs, kA, id(6, 1), "rule");  // same writer: unchanged
    EXPECT_EQ(regs.at(kA).label, "paragraph");
}

TEST(TreeTest, SiblingsWithEqualPositionsOrderByBlockId) {
    Engine e = make(1);
    // C and A share the position down to its actor, and C has both the lower op id and the earlier
    // arrival. A still precedes C because block id 1 is below 3. B leads through its smaller
    // digit.
    apply_all(e, {create(id(1, 3), kC, Parent::Root, pos(0x80000000, 4)),
                  create(id(2, 2), kA, Parent::Root, pos(0x80000000, 4)),
                  create(id(3, 2), kB, Parent::Root, pos(0x10000000, 4))});
    EXPECT_EQ(e.sorted_children(Parent::Root), (std::vector<BlockId>{kB, kA, kC}));
}

TEST(TreeTest, FirstChildSlot) {
    Engine e = make(6);
    // Level one is digit 0 of the baseline actor, which sorts ahead of ordinary positions; level
    // two carries the engine's own actor, 6.
    const Pos slot{{{0, ActorId::BASELINE}, {0x80000000, ActorId{6}}}};
    EXPECT_EQ(e.first_child_slot(Parent::Root, std::nullopt), slot);
    apply_all(e, {create(id(1, 1), kA, Parent::Root, pos(0x80000000))});
    EXPECT_EQ(e.first_child_slot(Parent::Root, std::nullopt), slot);  // seeded-style position sorts after
    apply_all(e, {create(id(2, 1), kB, Parent::Root, slot)});
    // B now sits exactly on the slot, so there is no free place to offer.
    EXPECT_EQ(e.first_child_slot(Parent::Root, std::nullopt), std::nullopt);
    EXPECT_EQ(e.first_child_slot(Parent::Root, kB), slot);  // excluding the block in the slot
    Pos deeper = slot;
    deeper.levels.push_back({5, ActorId{6}});
    apply_all(e, {create(id(3, 1), kC, Parent::Block(kA), deeper)});
    // The existing child extends the slot by one more level and therefore sorts after it, which
    // leaves the slot itself free.
    EXPECT_EQ(e.first_child_slot(Parent::Block(kA), std::nullopt), slot);
}

}  // namespace
}  // namespace tovel::sync_engine
