#include <gtest/gtest.h>

#include <algorithm>

#include "components/sync_mappings/align.hpp"
#include "components/sync_mappings/child_order.hpp"
#include "fixtures.hpp"

namespace tovel::sync_mappings {
namespace {

namespace se = sync_engine;
using testing::Device;

std::vector<se::OpKind> kinds(const std::vector<se::Op>& ops) {
    std::vector<se::OpKind> out;
    for (const auto& op : ops) out.push_back(op.kind());
    return out;
}

TEST(IngestPage, UnchangedSaveMintsNothing) {
    Device d(1, "- a\n- b\n");
    const PageMapping before = d.mapping;
    EXPECT_TRUE(d.save("- a\n- b\n").empty());
    EXPECT_EQ(d.mapping, before);
}

TEST(IngestPage, TaskToggleIsOneSetType) {
    Device d(1, "- [ ] buy milk\n- other\n");
    const auto ops = d.save("- [x] buy milk\n- other\n");
    ASSERT_EQ(ops.size(), 1u);
    const auto& set = std::get<se::SetType>(ops[0].body);
    EXPECT_EQ(set.block, BlockId{0});
    EXPECT_EQ(set.label, "task:done");
    EXPECT_EQ(d.project(), "- [x] buy milk\n- other\n");
}

TEST(IngestPage, ReorderIsOneMove) {
    Device d(1, "- a\n- b\n- c\n");
    const auto ops = d.save("- c\n- a\n- b\n");
    ASSERT_EQ(kinds(ops), std::vector<se::OpKind>{se::OpKind::Move});
    const auto& mv = std::get<se::Move>(ops[0].body);
    EXPECT_EQ(mv.block, BlockId{2});
    EXPECT_LT(mv.pos, d.engine.tree_nodes().at(BlockId{0}).pos);
    EXPECT_EQ(d.project(), "- c\n- a\n- b\n");
}

TEST(IngestPage, TypingOneCharacterIsOneSplice) {
    Device d(1, "A paragraph here\n- x\n");
    const auto ops = d.save("A paragraph there\n- x\n");
    ASSERT_EQ(kinds(ops), std::vector<se::OpKind>{se::OpKind::TextInsert});
    EXPECT_EQ(d.engine.visible_text(BlockId{0}), "A paragraph there");
}

TEST(IngestPage, InsertedBulletIsCreateTextAndMove) {
    Device d(1, "- a\n- c\n");
    const auto ops = d.save("- a\n- b\n- c\n");
    ASSERT_EQ(kinds(ops), (std::vector<se::OpKind>{se::OpKind::Create, se::OpKind::TextInsert, se::OpKind::Move}));
    const BlockId fresh = std::get<se::Create>(ops[0].body).block;
    EXPECT_EQ(d.engine.sorted_children(se::Parent::Root), (std::vector<BlockId>{BlockId{0}, fresh, BlockId{1}}));
    EXPECT_EQ(d.project(), "- a\n- b\n- c\n");
    // An empty new block mints only its create and its move.
    EXPECT_EQ(kinds(d.save("- a\n- b\n- \n- c\n")), (std::vector<se::OpKind>{se::OpKind::Create, se::OpKind::Move}));
}

TEST(IngestPage, NewIdsComeFromTheInjectedSource) {
    Device d1(1, "- a\n");
    Device d2(1, "- a\n");
    const auto a = d1.save("- a\n- b\n");
    const auto b = d2.save("- a\n- b\n");
    EXPECT_EQ(a, b);
    testing::FailingRandom failing;
    auto refused = ingest_page(d1.engine, d1.mapping, "- a\n- b\n- c\n", 99, failing);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("random source"), std::string::npos);
}

TEST(IngestPage, ReindentedBlockMovesUnderItsNewParent) {
    Device d(1, "- a\n- b\n");
    const auto ops = d.save("- a\n  - b\n");
    ASSERT_EQ(kinds(ops), std::vector<se::OpKind>{se::OpKind::Move});
    EXPECT_EQ(std::get<se::Move>(ops[0].body).parent, se::Parent::Block(BlockId{0}));
}

TEST(IngestPage, DeleteFrontierListsFlooredRemoteActors) {
    Device a(1, "- keep\n- gone\n");
    Device b(2, "- keep\n- gone\n");
    Device c(3, "- keep\n- gone\n");
    const auto from_b = b.save("- keep\n- gone edited by b\n");
    const auto from_c = c.save("- keep\n- gone edited by c\n");
    a.receive(from_b);
    a.receive(from_c);
    // Without floors the frontier is an empty list.
    {
        Device fresh_a(1, "- keep\n- gone\n");
        fresh_a.receive(from_b);
        const auto ops = fresh_a.save("- keep\n");
        ASSERT_EQ(ops.back().kind(), se::OpKind::Trash);
        EXPECT_EQ(std::get<se::Trash>(ops.back().body).frontier, std::vector<se::FrontierEntry>{});
    }
    a.project();  // floors for actors 2 and 3
    ASSERT_EQ(a.mapping.floors.size(), 2u);
    const auto ops = a.save("- keep\n");
    ASSERT_EQ(kinds(ops), std::vector<se::OpKind>{se::OpKind::Trash});
    const auto& frontier = *std::get<se::Trash>(ops[0].body).frontier;
    ASSERT_EQ(frontier.size(), 2u);
    EXPECT_EQ(frontier[0].actor, se::ActorId{2});
    EXPECT_EQ(frontier[0].clock, a.mapping.floors.at(se::ActorId{2}));
    EXPECT_EQ(frontier[1].actor, se::ActorId{3});
    EXPECT_EQ(a.project(), "- keep\n");
}

TEST(IngestPage, GainedFrontMatterIsCreatedAtTheFront) {
    Device d(1, "- a\n- b\n");
    const std::string with_fm = "---\ntitle: x\n---\n- a\n- b\n";
    const auto ops = d.save(with_fm);
    ASSERT_FALSE(ops.empty());
    ASSERT_EQ(ops[0].kind(), se::OpKind::Create);
    const BlockId fm = std::get<se::Create>(ops[0].body).block;
    EXPECT_EQ(d.engine.sorted_children(se::Parent::Root).front(), fm);
    EXPECT_EQ(d.project(), with_fm);
}

TEST(IngestPage, SplicesAreClampedToTheEnginesText) {
    // A remote delete made the engine's text shorter than the base's; the local splices
    // (the second one after a negative shift) are clamped to what is there.
    Device a(1, "hello world\n");
    Device b(2, "hello world\n");
    a.receive(b.save("hello\n"));
    const auto ops = a.save("ello world!\n");
    EXPECT_EQ(a.engine.visible_text(BlockId{0}), "ello!");
    EXPECT_EQ(ops.front().kind(), se::OpKind::TextDelete);
    EXPECT_EQ(ops.back().kind(), se::OpKind::TextInsert);
}

// A find-and-replace over a long page: the first, the last and every tenth block edited in
// place. Every block keeps its identity; the edit is text ops only.
TEST(IngestPage, EditOfManyBlocksOfALongPageIsTextOpsOnly) {
    constexpr std::size_t kBlocks = 3000;
    std::vector<testing::Line> lines = testing::long_page(kBlocks);
    Device d(1, testing::render(lines));
    const std::vector<BaseBlock> before = d.mapping.base;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        if (i % 10 == 0 || i + 1 == kBlocks) lines[i].text += " (edited)";
    }
    const std::string edited = testing::render(lines);
    const auto ops = d.save(edited);
    const auto inserts = std::count_if(ops.begin(), ops.end(), [](const se::Op& op) {
        return op.kind() == se::OpKind::TextInsert;
    });
    EXPECT_EQ(static_cast<std::size_t>(inserts), ops.size()) << "no create, move, trash or delete";
    EXPECT_EQ(ops.size(), 301 * std::string(" (edited)").size());
    ASSERT_EQ(d.mapping.base.size(), kBlocks);
    std::size_t renamed = 0;
    for (std::size_t i = 0; i < kBlocks; ++i) renamed += d.mapping.base[i].id != before[i].id;
    EXPECT_EQ(renamed, 0u);
    EXPECT_EQ(d.project(), edited);
}

// A note of padded list lines edited one line at a time, each edit kept: each line keeps its
// block and its place, and the edit is text ops only.
TEST(IngestPage, EditingOneLineAtATimeIsTextOpsOnly) {
    std::vector<std::string> words(40);
    auto note = [&] {
        std::string text = "# Note 7\n\n";
        for (std::size_t line = 0; line < words.size(); ++line) {
            text += "- " + (words[line].empty() ? "line " + std::to_string(line) : words[line]) + " of note 7";
            text.append(48 - std::min<std::size_t>(text.size() % 50, 48), ' ');
            text += '\n';
        }
        return text;
    };
    Device d(1, note());
    for (std::size_t edit = 1; edit < 5; ++edit) {
        SCOPED_TRACE(edit);
        const std::vector<BaseBlock> before = d.mapping.base;
        words[edit] = "edited " + std::to_string(edit);
        const std::string text = note();
        const auto ops = d.save(text);
        ASSERT_FALSE(ops.empty());
        for (const auto& op : ops) {
            EXPECT_TRUE(op.kind() == se::OpKind::TextInsert || op.kind() == se::OpKind::TextDelete) << static_cast<int>(op.kind());
        }
        ASSERT_EQ(d.mapping.base.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(d.mapping.base[i].id, before[i].id) << i;
        EXPECT_EQ(d.project(), text);
    }
}

TEST(BlockAlignment, Steps) {
    auto base_of = [](const std::string& text) {
        Device d(1, text);
        return d.mapping.base;
    };
    auto news_of = [](const std::string& text) {
        Device d(1, text);
        std::vector<NewBlock> out;
        for (const auto& b : d.mapping.base) out.push_back(NewBlock{b.rendered, {b.label, b.text, "", ""}});
        return out;
    };
    {
        // Swapped blocks keep their ids (exact, out of order).
        const auto base = base_of("- a\n- b\n- c\n- d\n");
        const Alignment al = align_blocks(base, news_of("- a\n- c\n- b\n- d\n"));
        EXPECT_EQ(al.assigned(base, 1), BlockId{2});
        EXPECT_EQ(al.assigned(base, 2), BlockId{1});
    }
    {
        // Edited in the middle: similar text keeps the id; two rivals, one wins.
        const auto base = base_of("- the quick brown fox\n- end\n");
        const Alignment al = align_blocks(base, news_of("- the quick red fox\n- the quick brown fix\n- end\n"));
        EXPECT_EQ(al.assigned(base, 1), BlockId{0});
        EXPECT_FALSE(al.assigned(base, 0).has_value());
    }
    {
        // Rewritten entirely but alone in its gap: lone leftovers.
        const auto base = base_of("- a\n- something\n- c\n");
        const Alignment al = align_blocks(base, news_of("- a\n- else entirely\n- c\n"));
        EXPECT_EQ(al.assigned(base, 1), BlockId{1});
    }
    {
        // Front matter gained: never takes an old id even with equal bytes.
        const auto base = base_of("x\n---\na: 1\n---\n");
        const Alignment al = align_blocks(base, news_of("---\na: 1\n---\nx\n"));
        EXPECT_TRUE(al.front_matter_fresh);
        EXPECT_FALSE(al.assigned(base, 0).has_value());
    }
}

TEST(BlockAlignment, SimilarTextStepIsBounded) {
    for (std::size_t olds : {2000u, 2001u}) {
        std::vector<BaseBlock> base;
        for (std::size_t i = 0; i < olds; ++i) {
            const std::string text = "old paragraph number " + std::to_string(i);
            base.push_back(BaseBlock{BlockId{i}, text + "\n", text, "paragraph", std::nullopt});
        }
        std::vector<NewBlock> news;
        for (std::size_t i = 0; i < 1000; ++i) {
            const std::string text = "old paragraph number " + std::to_string(i) + " edited";
            news.push_back(NewBlock{text + "\n", {"paragraph", text, "", "\n"}});
        }
        const Alignment al = align_blocks(base, news);
        if (olds == 2000) {
            EXPECT_EQ(al.assigned(base, 10), BlockId{10});
        } else {
            EXPECT_FALSE(al.assigned(base, 10).has_value());
        }
    }
}

TEST(ChildOrder, StableSetIsALongestIncreasingRun) {
    EXPECT_EQ(stable_indices({1, 2, 0}), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(stable_indices({0, 1, 2, 3}), (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(stable_indices({3, 2, 1, 0}).size(), 1u);
    EXPECT_EQ(stable_indices({2, 0, 3, 1, 4}).size(), 3u);
    EXPECT_TRUE(stable_indices({}).empty());
    // Which of equally long runs stands decides which children a save moves: it must not change.
    const std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> ties{
        {{1, 0}, {1}},
        {{2, 0, 3, 1, 4}, {1, 3, 4}},
        {{0, 1, 2, 4, 3, 5}, {0, 1, 2, 4, 5}},
        {{3, 0, 1, 2}, {1, 2, 3}},
        {{1, 2, 3, 0}, {0, 1, 2}},
        {{2, 3, 0, 1}, {2, 3}},
        {{4, 0, 3, 1, 2}, {1, 3, 4}},
    };
    for (const auto& [seq, stands] : ties) EXPECT_EQ(stable_indices(seq), stands);
}

// Strictly increasing runs are taken whole without the pile search; runs with equal or falling
// neighbours are not, and every answer is a longest strictly increasing run.
TEST(ChildOrder, StableSetOfIncreasingAndOtherRuns) {
    auto longest = [](const std::vector<std::size_t>& seq) {
        std::vector<std::size_t> best(seq.size(), 1);
        std::size_t out = 0;
        for (std::size_t i = 0; i < seq.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (seq[j] < seq[i]) best[i] = std::max(best[i], best[j] + 1);
            }
            out = std::max(out, best[i]);
        }
        return out;
    };
    const std::vector<std::vector<std::size_t>> cases = {
        {7}, {0, 2, 4, 9}, {0, 1, 1, 2}, {3, 3}, {0, 1, 2, 3, 1}, {1, 0}, {4, 0, 1, 2, 3}, {0, 5, 1, 2, 3, 4, 6},
    };
    for (const auto& seq : cases) {
        const std::vector<std::size_t> got = stable_indices(seq);
        ASSERT_EQ(got.size(), longest(seq)) << ::testing::PrintToString(seq);
        for (std::size_t k = 1; k < got.size(); ++k) {
            EXPECT_LT(got[k - 1], got[k]) << ::testing::PrintToString(seq);
            EXPECT_LT(seq[got[k - 1]], seq[got[k]]) << ::testing::PrintToString(seq);
        }
    }
}

// The flags of the children that stay put equal those of the plain way: each old child's first
// place in the new order, then the longest run; kept order, moves, repeats, dropped, added and
// absent old children alike.
TEST(ChildOrder, StableChildrenMatchTheLongestRunOfOldPlaces) {
    auto plain = [](const std::vector<BlockId>* old_children, const std::vector<BlockId>& group) {
        std::vector<bool> out(group.size(), false);
        if (old_children == nullptr) return out;
        std::vector<std::size_t> seq;
        for (BlockId id : *old_children) {
            auto it = std::find(group.begin(), group.end(), id);
            if (it != group.end()) seq.push_back(static_cast<std::size_t>(it - group.begin()));
        }
        for (std::size_t at : stable_indices(seq)) out[seq[at]] = true;
        return out;
    };
    auto ids = [](std::initializer_list<std::uint64_t> values) {
        std::vector<BlockId> out;
        for (std::uint64_t v : values) out.push_back(BlockId{v});
        return out;
    };
    struct Case {
        std::vector<BlockId> old_children;
        std::vector<BlockId> group;
    };
    const std::vector<Case> cases = {
        {ids({1, 2, 3, 4}), ids({1, 2, 3, 4})},     // kept
        {ids({1, 2, 3, 4}), ids({1, 9, 2, 3, 4})},  // one added
        {ids({1, 2, 3, 4}), ids({1, 3, 4})},        // one dropped
        {ids({1, 2, 3, 4}), ids({4, 1, 2, 3})},     // last moved to the front
        {ids({1, 2, 3, 4}), ids({2, 1, 4, 3})},     // pairs swapped
        {ids({4, 3, 2, 1}), ids({1, 2, 3, 4})},     // reversed
        {ids({1, 2, 2, 3}), ids({1, 2, 3})},        // repeated old child
        {ids({1, 2, 3}), ids({2, 1, 2, 3})},        // repeated new child
        {ids({7, 8}), ids({1, 2, 3})},              // none survives
        {ids({}), ids({1, 2})},                     // no old child
        {ids({1, 2}), ids({})},                     // no new child
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stable_children(&c.old_children, c.group), plain(&c.old_children, c.group))
            << ::testing::PrintToString(c.old_children) << " -> " << ::testing::PrintToString(c.group);
    }
    const std::vector<BlockId> group = ids({5, 6});
    EXPECT_EQ(stable_children(nullptr, group), std::vector<bool>(2, false));
    // A kept order keeps every child, whatever the ids' own order.
    const std::vector<BlockId> kept = ids({9, 3, 7, 1});
    EXPECT_EQ(stable_children(&kept, kept), std::vector<bool>(4, true));
}

}  // namespace
}  // namespace tovel::sync_mappings
