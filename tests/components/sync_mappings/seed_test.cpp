#include <gtest/gtest.h>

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
    s2.actor = s1.actor;
    EXPECT_EQ(s1, s2);
    EXPECT_TRUE(m1->floors.empty());
}

TEST(SeedPage, NestedBulletsGetIdsParentsAndPositions) {
    se::Engine e = make_engine(1);
    auto m = seed_page(e, "- a\n  - b\n- c\n");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->heritage.size(), 3u);
    EXPECT_EQ(m->heritage[1].parent, BlockId{0});
    EXPECT_FALSE(m->heritage[0].parent.has_value());
    EXPECT_EQ(e.sorted_children(se::Parent::Root), (std::vector<BlockId>{BlockId{0}, BlockId{2}}));
    EXPECT_EQ(e.sorted_children(se::Parent::Block(BlockId{0})), std::vector<BlockId>{BlockId{1}});
    const auto first = se::Pos::between(std::nullopt, std::nullopt, se::ActorId::BASELINE);
    EXPECT_EQ(e.tree_nodes().at(BlockId{0}).pos, *first);
    EXPECT_EQ(e.tree_nodes().at(BlockId{1}).pos, *first);
    EXPECT_EQ(e.types().at(BlockId{1}).label, "bullet");
    EXPECT_EQ(e.types().at(BlockId{1}).writer, (se::OpId{se::Hlc{0, 1}, se::ActorId::BASELINE}));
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
        EXPECT_EQ(d.project(), text);
        const se::EngineSnapshot state = d.engine.snapshot();
        auto decoded = sync_protocol::decode_compaction_state(sync_protocol::encode_compaction_blob(state));
        ASSERT_TRUE(decoded);
        auto valid = sync_protocol::validate_engine_state(*decoded);
        ASSERT_TRUE(valid) << sync_protocol::message(valid.error());
        auto loaded = se::Engine::load_snapshot(*decoded);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->snapshot(), state);
    }
}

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
    EXPECT_TRUE(e.applied().empty());
}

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
    ASSERT_TRUE(e.mint(se::Create{BlockId{0}, se::Parent::Root, *se::Pos::between(std::nullopt, std::nullopt, se::ActorId{1}), "bullet"}, 5));
    ASSERT_TRUE(e.apply_text_splice(BlockId{0}, 0, 0, "x", 5));
    auto refused = seed_page(e, "- a\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a non-empty seed requires first contact — no text state");
    // An empty block text with a present text state is accepted.
    se::Engine e2 = make_engine(1);
    ASSERT_TRUE(e2.mint(se::Create{BlockId{0}, se::Parent::Root, *se::Pos::between(std::nullopt, std::nullopt, se::ActorId{1}), "bullet"}, 5));
    ASSERT_TRUE(e2.apply_text_splice(BlockId{0}, 0, 0, "x", 5));
    EXPECT_TRUE(seed_page(e2, "- \n"));
}

TEST(SeedPage, BaseTextIsTheBirthBytes) {
    for (const std::string& note : testing::corpus_notes()) {
        se::Engine e = make_engine(1);
        auto m = seed_page(e, note);
        ASSERT_TRUE(m);
        EXPECT_EQ(base_text(m->base), note);
        EXPECT_EQ(render_projected_blocks(m->heritage), note);
    }
}

}  // namespace
}  // namespace tovel::sync_mappings
