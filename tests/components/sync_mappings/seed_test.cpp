/*
 * Pins down what seeding a page from its note text leaves in an engine. In the cases here a
 * block's position in the note serves as its id and as the sequence number of its BASELINE op, so
 * two engines that seed the same text hold equal state without exchanging anything. The tests look
 * at that state through the tree, type and text accessors, through snapshots and through the
 * encoded blob. A seed applies only once and is refused where it would meet text the block already
 * has. The last tests rebuild the seed by hand as a snapshot and turn the mapping back into the
 * note.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/errors.hpp"
#include "fixtures.hpp"

namespace tovel::sync_mappings {
namespace {

namespace se = sync_engine;
using testing::make_engine;

TEST(SeedPage, TwoEnginesSeedIdentically) {
    const std::string note = "# T\n- a\n  - b 😀\n- [x] c\n";
    se::Engine e1 = make_engine(1);
    se::Engine e2 = make_engine(2);
    auto m1 = seed_page(e1, note);
    auto m2 = seed_page(e2, note);
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(*m1, *m2);
    auto s1 = e1.snapshot();
    auto s2 = e2.snapshot();
    // A snapshot also carries its engine's own actor, 1 here and 2 there. With that evened out,
    // the rest must be equal, because seeded ids belong to BASELINE and not to the engine that
    // seeds.
    s2.actor = s1.actor;
    EXPECT_EQ(s1, s2);
    EXPECT_TRUE(m1->floors.empty());
}

TEST(SeedPage, NestedBulletsGetIdsParentsAndPositions) {
    se::Engine e = make_engine(1);
    auto m = seed_page(e, "- a\n  - b\n- c\n");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->heritage.size(), 3u);
    // Ids follow line order, so a is 0, b is 1 and c is 2, and the indentation makes a the parent
    // of b.
    EXPECT_EQ(m->heritage[1].parent, BlockId{0});
    EXPECT_FALSE(m->heritage[0].parent.has_value());
    EXPECT_EQ(e.sorted_children(se::Parent::Root), (std::vector<BlockId>{BlockId{0}, BlockId{2}}));
    EXPECT_EQ(e.sorted_children(se::Parent::Block(BlockId{0})), std::vector<BlockId>{BlockId{1}});
    // A position is chosen among siblings only. Blocks 0 and 1 are each the first child of their
    // parent, so both get the position between no neighbours, and the equal values do not clash.
    const auto first = se::Pos::between(std::nullopt, std::nullopt, se::ActorId::BASELINE);
    EXPECT_EQ(e.tree_nodes().at(BlockId{0}).pos, *first);
    EXPECT_EQ(e.tree_nodes().at(BlockId{1}).pos, *first);
    EXPECT_EQ(e.types().at(BlockId{1}).label, "bullet");
    EXPECT_EQ(e.types().at(BlockId{1}).writer, (se::OpId{se::Hlc{0, 1}, se::ActorId::BASELINE}));
    // Three blocks use sequence numbers 0 to 2, so this is the op of the last block.
    EXPECT_TRUE(e.applied().contains(se::OpId{se::Hlc{0, 2}, se::ActorId::BASELINE}));
    EXPECT_EQ(e.visible_text(BlockId{2}), "c");
}

// Every block's seed counts its characters from 0, so a page of several blocks repeats seeded
// element ids across blocks; its state, as seeded and after its lines are rewritten, must still
// pass the check a stored state passes before it is loaded, and load back to itself.
TEST(SeedPage, StatesOfSeveralSeededBlocksReadBack) {
    struct Case {
        const char* name;
        std::string birth;
        // Each entry is the whole file as saved, not a change to it, and the entries are saved in
        // order on the same device.
        std::vector<std::string> saves;
    };
    const Case cases[] = {
        {"seeded only", "# Plan\n\nfirst paragraph\n\n- a\n  - b\n", {}},
        {"a seeded line rewritten", "# Plan\n\nfirst paragraph\n", {"# Plan\n\nparagraph written again\n"}},
        {"lines added, then one rewritten twice",
         "- a\n- b\n",
         {"- a\n- b\n- c\n", "- a\n- bee\n- c\n", "- x\n- bee\n- see\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Device d(7, c.birth);
        std::string text = c.birth;
        for (const std::string& save : c.saves) {
            d.save(save);
            text = save;
        }
        // With no saves the page must still project to its birth text; otherwise it must project
        // to the last save.
        EXPECT_EQ(d.project(), text);
        const se::EngineSnapshot state = d.engine.snapshot();
        // The state goes through its encoded bytes first, so validation and loading work on what a
        // reader of the blob would get, not on the snapshot in memory.
        auto decoded = sync_protocol::decode_compaction_state(sync_protocol::encode_compaction_blob(state));
        ASSERT_TRUE(decoded);
        auto valid = sync_protocol::validate_engine_state(*decoded);
        ASSERT_TRUE(valid) << sync_protocol::message(valid.error());
        auto loaded = se::Engine::load_snapshot(*decoded);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->snapshot(), state);
    }
}

// Element numbers count scalar values, not UTF-8 bytes: the emoji takes four bytes but is the
// single element 1, which leaves three elements in all.
TEST(SeedPage, OneElementPerScalarValue) {
    se::Engine e = make_engine(1);
    ASSERT_TRUE(seed_page(e, "a😀b"));
    const auto v = e.text(BlockId{0})->visible();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].id, (se::ElemId{se::ActorId::BASELINE, 1}));
    EXPECT_EQ(v[1].ch, U'😀');
}

TEST(SeedPage, EmptyPageSeedsNothing) {
    se::Engine e = make_engine(1);
    auto m = seed_page(e, "");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, PageMapping{});
    // No block means no op, so the engine does not even record that it was seeded.
    EXPECT_TRUE(e.applied().empty());
}

// A second seed would mint the same BASELINE op ids again. Comparing whole snapshots shows that
// the refusal comes before anything has been changed.
TEST(SeedPage, SeedingTwiceIsRefusedAndLeavesTheEngineAlone) {
    se::Engine e = make_engine(1);
    ASSERT_TRUE(seed_page(e, "- a\n"));
    const auto before = e.snapshot();
    auto again = seed_page(e, "- a\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "a structural seed seq is used at most once");
    EXPECT_EQ(e.snapshot(), before);
}

TEST(SeedPage, TextStateChecks) {
    // An engine that already holds text for block 0 (minted locally) but no seed op.
    se::Engine e = make_engine(1);
    // The block is created by actor 1 at time 5, so no BASELINE op id is taken yet. The seed thus
    // gets past the check for a reused sequence number and meets the one for existing text.
    ASSERT_TRUE(e.mint(se::Create{BlockId{0}, se::Parent::Root, *se::Pos::between(std::nullopt, std::nullopt, se::ActorId{1}), "bullet"}, 5));
    ASSERT_TRUE(e.apply_text_splice(BlockId{0}, 0, 0, "x", 5));
    auto refused = seed_page(e, "- a\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a non-empty seed requires first contact — no text state");
    // An empty block text with a present text state is accepted.
    se::Engine e2 = make_engine(1);
    ASSERT_TRUE(e2.mint(se::Create{BlockId{0}, se::Parent::Root, *se::Pos::between(std::nullopt, std::nullopt, se::ActorId{1}), "bullet"}, 5));
    ASSERT_TRUE(e2.apply_text_splice(BlockId{0}, 0, 0, "x", 5));
    // This line is a bullet with no words, so the seed has no elements to add to the text already
    // there.
    EXPECT_TRUE(seed_page(e2, "- \n"));
}

// The seed as a snapshot: an empty engine's snapshot with each block's move, type write and run
// of records added, loaded and drained. A page seeded into an empty engine must equal it.
se::Engine seeded_through_a_snapshot(const se::EngineSnapshot& empty, const PageMapping& mapping) {
    se::EngineSnapshot snap = empty;
    // Last position handed out under each parent; the empty key stands for the root.
    std::map<std::optional<BlockId>, se::Pos> last;
    for (std::size_t i = 0; i < mapping.heritage.size(); ++i) {
        const MappedBlock& b = mapping.heritage[i];
        const se::OpId op{se::Hlc{0, i}, se::ActorId::BASELINE};
        auto prev = last.find(b.parent);
        // Each block goes after the previous sibling with no upper neighbour. For a, its child b,
        // then c, both a and b start from nothing, while c is placed after a.
        auto pos = se::Pos::between(prev == last.end() ? std::nullopt : std::optional(prev->second), std::nullopt,
                                    se::ActorId::BASELINE);
        // EXPECT and not ASSERT, since the fatal gtest macros need a function that returns void.
        EXPECT_TRUE(pos);
        last.insert_or_assign(b.parent, *pos);
        snap.applied.push_back(op);
        snap.moves.push_back(se::MoveEntry{op, b.id, b.parent ? se::Parent::Block(*b.parent) : se::Parent::Root, *pos,
                                           std::nullopt});
        snap.types.push_back(se::TypeEntry{b.id, b.label, op});
        se::TextEntry entry{b.id, {}};
        const std::u32string chars = to_chars(b.text);
        for (std::size_t k = 0; k < chars.size(); ++k) {
            std::optional<se::ElemId> anchor;
            // The first character has no anchor and each later one hangs to the right of the one
            // before, so "abc" becomes 0, then 1 on 0, then 2 on 1.
            if (k > 0) anchor = se::ElemId{se::ActorId::BASELINE, k - 1};
            entry.records.push_back(
                se::TextRecord{se::ElemId{se::ActorId::BASELINE, k}, anchor, se::Side::Right, chars[k], false});
        }
        snap.texts.push_back(std::move(entry));
    }
    auto loaded = se::Engine::load_snapshot(snap);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(loaded->drain_buffered());
    return std::move(*loaded);
}

TEST(SeedPage, AnEmptyEngineSeedsAsTheSnapshotOfItsSeedLoads) {
    std::vector<std::string> notes = testing::corpus_notes();
    notes.insert(notes.end(), {"", "x", "\n\n\n", "# T\n- a\n  - b \U0001F600\n    - deep\n- [x] c\n\npara\n",
                               std::string(4096, 'w') + "\n"});
    for (const std::string& note : notes) {
        SCOPED_TRACE(note.substr(0, 40));
        se::Engine direct = make_engine(3);
        // Taken before seeding, so the reference starts from the same actor 3. The local edits
        // further down can then mint equal ids on both sides.
        const se::EngineSnapshot empty = direct.snapshot();
        auto m = seed_page(direct, note);
        ASSERT_TRUE(m);
        se::Engine reference = seeded_through_a_snapshot(empty, *m);
        const se::EngineSnapshot snap = direct.snapshot();
        ASSERT_EQ(snap, reference.snapshot());
        EXPECT_EQ(sync_protocol::encode_compaction_blob(snap), sync_protocol::encode_compaction_blob(reference.snapshot()));
        EXPECT_EQ(direct.move_log(), reference.move_log());
        EXPECT_EQ(direct.tree_nodes(), reference.tree_nodes());
        EXPECT_EQ(direct.types(), reference.types());
        EXPECT_EQ(direct.applied(), reference.applied());
        // Edits made after the seed anchor alike, so the text structures agree as well.
        for (const MappedBlock& b : m->heritage) {
            // The edit replaces the middle character: with five characters it removes index 2. An
            // empty block has nothing to remove and gets a plain insert at 0.
            const std::size_t n = direct.text(b.id)->visible().size();
            auto d = direct.apply_text_splice(b.id, n / 2, n > 0 ? 1 : 0, "ed", 9);
            auto r = reference.apply_text_splice(b.id, n / 2, n > 0 ? 1 : 0, "ed", 9);
            ASSERT_TRUE(d && r);
            EXPECT_EQ(*d, *r);
        }
        EXPECT_EQ(direct.snapshot(), reference.snapshot());
    }
}

TEST(SeedPage, BaseTextIsTheBirthBytes) {
    for (const std::string& note : testing::corpus_notes()) {
        se::Engine e = make_engine(1);
        auto m = seed_page(e, note);
        ASSERT_TRUE(m);
        // The note must come back byte for byte in two ways, from the stored base and from the
        // blocks, so splitting it into blocks may lose nothing.
        EXPECT_EQ(base_text(m->base), note);
        EXPECT_EQ(render_projected_blocks(m->heritage), note);
    }
}

}  // namespace
}  // namespace tovel::sync_mappings
