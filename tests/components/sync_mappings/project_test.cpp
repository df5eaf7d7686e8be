#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "components/sync_mappings/baseline_blob.hpp"
#include "fixtures.hpp"

namespace tovel::sync_mappings {
namespace {

namespace se = sync_engine;
using testing::Device;

// The parser is part of what devices exchange: seeding then projecting must give back the
// birth bytes of every note, or the first projection would rewrite files nobody edited.
TEST(ProjectPage, GoldenCorpusProjectsToItsBirthBytes) {
    const auto notes = testing::corpus_notes();
    ASSERT_GT(notes.size(), 30u);
    for (const std::string& note : notes) {
        Device d(1, note);
        const PageMapping seeded = d.mapping;
        EXPECT_EQ(d.project(), note);
        EXPECT_EQ(d.mapping.base, seeded.base);
        // A second projection changes nothing; an ingest of the projection mints nothing.
        EXPECT_EQ(d.project(), note);
        EXPECT_TRUE(d.save(note).empty());
    }
}

// A remote edit projected into a page whose style the new block must follow.
TEST(ProjectPage, RemoteEditsTakeThePagesIndentationAndMarkers) {
    struct Case {
        const char* what;
        std::string note;
        std::string remote;
        std::string projected;
        bool resave_is_clean;
    };
    const std::vector<Case> cases = {
        {"a toggled task gets a fresh marker at its indentation", "- parent\n    - [ ] task\n        child text\n",
         "- parent\n    - [x] task\n        child text\n", "- parent\n    - [x] task\n        child text\n", false},
        {"a block under tab-indented heritage uses the page style", "- a\n\t- b\n- c\n", "- a\n\t- b\n\t\t- new\n- c\n",
         "- a\n\t- b\n\t\t- new\n- c\n", false},
        {"layout repair puts a fresh child under its parent's content", "1. first\n   - child\n2. second\n",
         "1. first\n   - child\n   - new\n2. second\n", "1. first\n   - child\n   - new\n2. second\n", true},
        // The page's own step is narrower than the parent's content: only the repair makes the
        // fresh block a child, and the text must carry the repaired lead.
        {"layout repair moves a fresh child past a wide ordered marker", "- a\n  - b\n10. ten\n",
         "- a\n  - b\n10. ten\n    - new\n", "- a\n  - b\n10. ten\n    - new\n", true},
        {"layout repair under a one-digit ordered marker", "* a\n  * b\n1. one\n", "* a\n  * b\n1. one\n   - x\n",
         "* a\n  * b\n1. one\n   - x\n", true},
        {"layout repair in a tab-indented page", "- a\n\t- b\n100. x\n", "- a\n\t- b\n100. x\n     - y\n",
         "- a\n\t- b\n100. x\n     - y\n", true},
    };
    for (const auto& c : cases) {
        Device a(1, c.note);
        Device b(2, c.note);
        a.receive(b.save(c.remote));
        const std::string projected = a.project();
        EXPECT_EQ(projected, c.projected) << c.what;
        if (c.resave_is_clean) {
            EXPECT_TRUE(a.save(projected).empty()) << c.what;
        }
    }
}

TEST(ProjectPage, FreshBlocksOfSeveralLinesAndCode) {
    Device a(1, "- a\n");
    const se::Pos p1 = *se::Pos::after(a.engine.tree_nodes().at(BlockId{0}).pos, std::nullopt, a.engine.actor());
    ASSERT_TRUE(a.engine.mint(se::Create{BlockId{77}, se::Parent::Root, p1, "code:js"}, 5));
    ASSERT_TRUE(a.engine.apply_text_splice(BlockId{77}, 0, 0, "let x = 1;", 5));
    const se::Pos p2 = *se::Pos::after(p1, std::nullopt, a.engine.actor());
    ASSERT_TRUE(a.engine.mint(se::Create{BlockId{78}, se::Parent::Root, p2, "paragraph"}, 5));
    ASSERT_TRUE(a.engine.apply_text_splice(BlockId{78}, 0, 0, "two\nlines", 5));
    // A block with no type is left out with its subtree.
    const se::Pos p3 = *se::Pos::after(p2, std::nullopt, a.engine.actor());
    ASSERT_TRUE(a.engine.mint(se::Move{BlockId{79}, se::Parent::Root, p3}, 5));
    EXPECT_EQ(a.project(), "- a\n```js\nlet x = 1;\n```\ntwo\nlines");
}

TEST(ProjectPage, TrashedBlocksAreAbsentAndTheLastBlockKeepsItsEnding) {
    Device a(1, "- a\n- b\n- c");
    Device b(2, "- a\n- b\n- c");
    a.receive(b.save("- a\n- b\n"));
    EXPECT_EQ(a.project(), "- a\n- b\n");
    Device c(3, "- a\n- b");
    Device d(4, "- a\n- b");
    c.receive(d.save("- b\n- a"));
    // "a" keeps its own bytes (with their line feed); the moved "b" is written afresh and,
    // being no longer last, gets a line ending; nothing is added after the last block.
    EXPECT_EQ(c.project(), "- b\n- a\n");
    Device e(5, "- a\n- b\n");
    Device f(6, "- a\n- b\n");
    e.receive(f.save("- a\n- b\n- c"));
    EXPECT_EQ(e.project(), "- a\n- b\n- c\n");
}

TEST(ProjectPage, FloorsCoverEveryRemoteActor) {
    Device a(1, "- a\n- b\n");
    Device b(2, "- a\n- b\n");
    const auto ops = b.save("- a edited\n- b\n");
    a.receive(ops);
    a.project();
    ASSERT_EQ(a.mapping.floors.size(), 1u);
    EXPECT_EQ(a.mapping.floors.at(se::ActorId{2}), ops.back().id.clock);
    // An actor with an op still waiting is floored below its first waiting op.
    Device c(3, "- a\n- b\n");
    const auto more = b.save("- a edited twice\n- b\n");
    c.receive(ops);
    ASSERT_TRUE(c.engine.apply(more.back(), 50, true));  // waits for its anchor
    ASSERT_EQ(c.engine.buffered_count(), 1u);
    c.project();
    EXPECT_EQ(c.mapping.floors.at(se::ActorId{2}), ops.back().id.clock);
}

// The round projects a page when it takes in an edit and again when it writes the file; the
// remembered form must answer exactly what a fresh projection answers at every step, whether it
// reuses its memo, reads only the edited blocks again, or starts over.
TEST(RememberedProjection, AnswersWhatAFreshProjectionAnswers) {
    enum class Kept { Same, Edited, Dropped };
    struct Step {
        const char* what;
        bool remote;        // the text comes from the other device's ops
        std::string text;   // the file text saved (empty: no change before projecting)
        Kept memo;          // what the memo holds before the projection
        bool project = true;  // false: the next edit comes before any projection
    };
    const std::vector<Step> steps = {
        {"an untouched page", false, "", Kept::Same},
        {"an own edit of one line", false, "# T\n\n- a edited\n- b\n", Kept::Edited, false},
        {"a second own edit before any projection", false, "# T\n\n- a edited twice\n- b\n", Kept::Edited},
        {"a remote edit", true, "# T\n\n- a\n- b remote\n", Kept::Dropped},
        {"an own new block", false, "# T\n\n- a edited twice\n- b remote\n- c\n", Kept::Edited},
        {"an own edit that removes a block", false, "# T\n\n- a edited twice\n- c\n", Kept::Edited},
        {"an own retyped block", false, "# T\n\n- a edited twice\n- [ ] c\n", Kept::Edited},
        {"an own edit after all that", false, "# T\n\n- a, once more\n- [ ] c\n", Kept::Edited},
        {"an own reorder with an edit", false, "# T\n\n- [ ] c!\n- a, once more\n", Kept::Edited},
    };
    const std::string birth = "# T\n\n- a\n- b\n";
    Device a(1, birth);
    Device b(2, birth);
    std::optional<ProjectionMemo> memo;
    ASSERT_TRUE(project_page_remembered(a.engine, a.mapping.heritage, memo));
    for (const Step& step : steps) {
        if (!step.text.empty() && step.remote) {
            a.receive(b.save(step.text));
        } else if (!step.text.empty()) {
            const std::uint64_t before = a.engine.revision();
            const auto ops = a.save(step.text);
            note_local_ops(memo, before, a.engine, ops);
        }
        switch (step.memo) {
            case Kept::Same: EXPECT_TRUE(memo && memo->revision == a.engine.revision()) << step.what; break;
            case Kept::Edited: EXPECT_TRUE(memo && memo->edited_revision == a.engine.revision()) << step.what; break;
            case Kept::Dropped:
                EXPECT_FALSE(memo && (memo->revision == a.engine.revision() ||
                                      memo->edited_revision == a.engine.revision()))
                    << step.what;
                break;
        }
        if (!step.project) continue;
        auto fresh = project_page(a.engine, a.mapping.heritage);
        auto remembered = project_page_remembered(a.engine, a.mapping.heritage, memo);
        ASSERT_TRUE(fresh && remembered) << step.what;
        EXPECT_EQ(remembered->text, fresh->text) << step.what;
        EXPECT_EQ(remembered->mapping, fresh->mapping) << step.what;
        ASSERT_TRUE(memo) << step.what;
        EXPECT_EQ(memo->revision, a.engine.revision()) << step.what;
        // Asked again without a copy: the memo's own projection, the same answer.
        auto in_memo = project_page_in_memo(a.engine, a.mapping.heritage, memo);
        ASSERT_TRUE(in_memo) << step.what;
        EXPECT_EQ(*in_memo, &memo->projection) << step.what;
        EXPECT_EQ((*in_memo)->text, fresh->text) << step.what;
        EXPECT_EQ((*in_memo)->mapping, fresh->mapping) << step.what;
        // The projection the device would write and store, as the round does.
        a.mapping = fresh->mapping;
    }
    // Another heritage never takes the memo's answer.
    Device other(3, "# Other\n");
    auto elsewhere = project_page_remembered(other.engine, other.mapping.heritage, memo);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->text, "# Other\n");
}

// The remembered projection keeps the page's style with its memo: a memo left by a page of another
// style never lends it, and the page's own one still writes new blocks in the page's style.
TEST(ProjectPageRemembered, NewBlocksFollowTheStyleOfTheHeritageProjected) {
    struct Case {
        const char* what;
        std::string note;
        std::string remote;
        std::string own;
    };
    const std::vector<Case> cases = {
        {"tabs", "- a\n\t- b\n- c\n", "- a\n\t- b\n\t\t- new\n- c\n", "- a\n\t- b\n\t\t- new\n- c!\n"},
        {"four spaces and CRLF", "- a\r\n    - b\r\n- c\r\n", "- a\r\n    - b\r\n        - new\r\n- c\r\n",
         "- a!\r\n    - b\r\n        - new\r\n- c\r\n"},
        {"two spaces", "- a\n  - b\n- c\n", "- a\n  - b\n    - new\n- c\n", "- a\n  - b\n    - new\n- c\n- d\n"},
    };
    // One memo across the cases, as a page's memo may meet another heritage.
    std::optional<ProjectionMemo> memo;
    for (const auto& c : cases) {
        Device a(1, c.note);
        Device b(2, c.note);
        auto first = project_page_remembered(a.engine, a.mapping.heritage, memo);
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ(first->text, c.note) << c.what;
        // A remote block, then an own edit since the memo: both projected with the memo's style.
        a.receive(b.save(c.remote));
        for (const bool own : {false, true}) {
            if (own) {
                const std::uint64_t before = a.engine.revision();
                note_local_ops(memo, before, a.engine, a.save(c.own));
            }
            auto fresh = project_page(a.engine, a.mapping.heritage);
            auto remembered = project_page_remembered(a.engine, a.mapping.heritage, memo);
            ASSERT_TRUE(fresh && remembered) << c.what;
            EXPECT_EQ(remembered->text, own ? c.own : c.remote) << c.what;
            EXPECT_EQ(remembered->text, fresh->text) << c.what;
            EXPECT_EQ(remembered->mapping, fresh->mapping) << c.what;
            // The projection the device would write and store, as the round does.
            a.mapping = fresh->mapping;
            // A further edit projected in the memo (no copy) answers as a fresh projection does.
            if (own) {
                std::optional<ProjectionMemo> kept = memo;
                const std::uint64_t before = a.engine.revision();
                note_local_ops(kept, before, a.engine, a.save(c.own + "- e\n"));
                auto again = project_page(a.engine, a.mapping.heritage);
                auto in_memo = project_page_in_memo(a.engine, a.mapping.heritage, kept);
                ASSERT_TRUE(again && in_memo) << c.what;
                EXPECT_EQ((*in_memo)->text, again->text) << c.what;
                EXPECT_EQ((*in_memo)->mapping, again->mapping) << c.what;
                EXPECT_EQ(*in_memo, &kept->projection) << c.what;
            }
        }
    }
}

TEST(MappingBaseline, RoundTripAndVersions) {
    Device a(1, "---\nt: 1\n---\n- a\n  - b 😀\n```x\ny\n```\n");
    Device b(2, "---\nt: 1\n---\n- a\n  - b 😀\n```x\ny\n```\n");
    a.receive(b.save("---\nt: 1\n---\n- a\n  - b 😀!\n```x\ny\n```\n"));
    a.project();
    ASSERT_FALSE(a.mapping.floors.empty());
    const auto blob = encode_mapping_baseline(a.mapping);
    EXPECT_EQ(blob[0], 2);
    EXPECT_EQ(decode_mapping_baseline(blob), a.mapping);
    auto extra = blob;
    extra.push_back(0x55);
    EXPECT_EQ(decode_mapping_baseline(extra), a.mapping);

    // Version 1: no floors member.
    PageMapping no_floors = a.mapping;
    no_floors.floors.clear();
    auto v1 = encode_mapping_baseline(no_floors);
    v1[0] = 1;
    v1.pop_back();  // the empty floors count
    EXPECT_EQ(decode_mapping_baseline(v1), no_floors);

    using sync_protocol::BlobError;
    EXPECT_EQ(decode_mapping_baseline({}).error(), BlobError::unsupported(std::nullopt));
    const std::vector<std::uint8_t> three{3};
    EXPECT_EQ(decode_mapping_baseline(three).error(), BlobError::unsupported(3));
    const std::vector<std::uint8_t> truncated(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(blob.size() / 2));
    EXPECT_EQ(decode_mapping_baseline(truncated).error(), BlobError::undecodable());
    const std::vector<std::uint8_t> only_version{2};
    EXPECT_EQ(decode_mapping_baseline(only_version).error(), BlobError::undecodable());
    EXPECT_EQ(decode_mapping_baseline(encode_mapping_baseline(PageMapping{})), PageMapping{});
}

}  // namespace
}  // namespace tovel::sync_mappings
