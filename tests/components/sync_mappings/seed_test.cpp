#include <gtest/gtest.h>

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
