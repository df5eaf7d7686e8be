/*
 * Checks the value-level functions a page mapping is built from, with no engine or device
 * involved. Markdown lines are parsed and split into a label, a text, a lead and a trail; labels
 * are read back into blocks, and rendering the pieces must give the starting bytes again. The
 * remaining tests cover parents derived from indentation depths, the joined base text, and the
 * repair of ill-formed UTF-8. Each test builds its own input and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/sync_mappings/mapping.hpp"

namespace tovel::sync_mappings {
namespace {

namespace md = tovel::markdown;

TEST(ParentsFromDepths, NearestEarlierShallowerPosition) {
    using P = std::optional<std::size_t>;
    // Depths may jump by more than one: the last block, at depth 2, takes position 3 at depth 0 as
    // its parent, because no block of depth 1 stands between them.
    EXPECT_EQ(parents_from_depths({0, 1, 1, 0, 2}), (std::vector<P>{std::nullopt, 0, 0, std::nullopt, 3}));
    EXPECT_EQ(parents_from_depths({}), std::vector<P>{});
    // The first block is indented yet has nothing before it, so it gets no parent. Position 1 has
    // none either, since the only earlier depth, 2, is deeper than its own 1. Both blocks at depth
    // 3 then take position 1: equal depths are siblings, not parent and child.
    EXPECT_EQ(parents_from_depths({2, 1, 3, 3, 0}), (std::vector<P>{std::nullopt, std::nullopt, 1, 1, std::nullopt}));
}

TEST(TypeLabels, ParsedBlocksGetTheirLabels) {
    struct Case {
        const char* line;
        const char* label;
    } cases[] = {
        {"- a\n", "bullet"},         {"7. a\n", "ordered:7"},  {"- [ ] a\n", "task:todo"},
        {"- [/] a\n", "task:now"},   {"- [x] a\n", "task:done"}, {"- [-] a\n", "task:cancelled"},
        {"> a\n", "quote:1"},        {"> > a\n", "quote:2"},   {"***\n", "rule"},
        {"### a\n", "heading:3"},    {"a\n", "paragraph"},     {"```js\nx\n```\n", "code:js"},
        {"```\nx\n```\n", "code:"},  {"\n", "raw"},
    };
    // Each sample must parse to exactly one block, so the label compared belongs to the whole
    // input. A lone blank line still yields a block, labelled raw.
    for (const Case& c : cases) {
        const md::Document doc = md::parse_document(c.line);
        ASSERT_EQ(doc.blocks.size(), 1u) << c.line;
        EXPECT_EQ(block_parts(doc.blocks[0]).label, c.label) << c.line;
    }
    md::Block task;
    task.kind = md::BlockKind::Task;
    EXPECT_EQ(block_label(task), "task:todo");
    md::Block ordered;
    ordered.kind = md::BlockKind::Ordered;
    EXPECT_EQ(block_label(ordered), "ordered:1");
}

// A label that cannot be read gives a raw block, not an error. Heading levels must fit 0 to 255
// and ordinals 64 unsigned bits, so one past either limit is raw. A plus sign is accepted only
// with digits after it, and code needs its colon even when no language follows.
TEST(TypeLabels, ReadBackOrFallToRaw) {
    struct Case {
        const char* label;
        md::BlockKind kind;
    } cases[] = {
        {"bullet", md::BlockKind::Bullet},       {"bullet:junk", md::BlockKind::Bullet},
        {"rule", md::BlockKind::Rule},           {"paragraph", md::BlockKind::Paragraph},
        {"task:done", md::BlockKind::Task},      {"task:maybe", md::BlockKind::Raw},
        {"task", md::BlockKind::Raw},            {"code", md::BlockKind::Raw},
        {"code:", md::BlockKind::Code},          {"quote:+3", md::BlockKind::Quote},
        {"quote:", md::BlockKind::Raw},          {"heading:255", md::BlockKind::Heading},
        {"heading:256", md::BlockKind::Raw},     {"heading:+", md::BlockKind::Raw},
        {"heading:-1", md::BlockKind::Raw},      {"heading:1a", md::BlockKind::Raw},
        {"ordered:+7", md::BlockKind::Ordered},  {"ordered:", md::BlockKind::Raw},
        {"ordered:-1", md::BlockKind::Raw},      {"ordered:18446744073709551615", md::BlockKind::Ordered},
        {"ordered:18446744073709551616", md::BlockKind::Raw}, {"mystery:1", md::BlockKind::Raw},
    };
    for (const Case& c : cases) EXPECT_EQ(block_from_label(c.label).kind, c.kind) << c.label;
    EXPECT_EQ(block_from_label("ordered:+7").ordinal, 7u);
    EXPECT_EQ(block_from_label("task:now").task_state, md::TaskState::Now);
    EXPECT_EQ(block_from_label("code:rust").lang, "rust");
    // An empty language reads back as no language at all, not as an empty string.
    EXPECT_FALSE(block_from_label("code:").lang.has_value());
    EXPECT_EQ(block_from_label("quote:+3").quote_depth, 3);
    EXPECT_EQ(block_from_label("heading:0").heading_level, 0);
}

// At 256 bytes the language goes into the label and only the body is text. At 257 the block turns
// raw and its text is the entire note, fences included, so no byte is lost.
TEST(TypeLabels, CodeLanguageBoundIsTwoHundredFiftySixBytes) {
    for (std::size_t len : {256u, 257u}) {
        const std::string note = "```" + std::string(len, 'l') + "\nbody\n```\n";
        const md::Document doc = md::parse_document(note);
        ASSERT_EQ(doc.blocks.size(), 1u);
        ASSERT_EQ(doc.blocks[0].block.kind, md::BlockKind::Code);
        const BlockParts parts = block_parts(doc.blocks[0]);
        if (len == 256) {
            EXPECT_EQ(parts.label, "code:" + std::string(256, 'l'));
            EXPECT_EQ(parts.text, "body\n");
        } else {
            EXPECT_EQ(parts, (BlockParts{"raw", note, "", ""}));
        }
        // Rebuilding a block from its parts must return the note on both sides of the bound.
        MappedBlock m{BlockId{1}, parts.label, parts.text, std::nullopt, 0, parts.lead, parts.trail};
        EXPECT_EQ(render_mapped_block(m), note);
    }
}

// Rendering a mapped block is rendering the parsed block it stands for, for every kind of
// label (unreadable ones included) with and without a lead, over texts of one and more lines.
TEST(TypeLabels, MappedBlocksRenderAsTheirParsedBlocks) {
    const std::vector<std::string> labels = {"paragraph", "bullet",   "ordered:3", "task:done", "quote:2",
                                             "rule",      "heading:2", "code:js",  "code:",     "raw",
                                             "heading:x", "mystery",   ""};
    const std::vector<std::pair<std::string, std::string>> leads_and_trails = {
        {"", ""}, {"  - ", "\n"}, {"```js\n", "```\n\n"}, {"    ", "\n"}, {"> ", ""}};
    std::vector<MappedBlock> all;
    for (const std::string& label : labels) {
        for (const auto& [lead, trail] : leads_and_trails) {
            for (const char* text : {"", "one line", "two\nlines\n", "  indented\n\nafter a gap"}) {
                const MappedBlock m{BlockId{all.size()}, label, text, std::nullopt, 1, lead, trail};
                SCOPED_TRACE(::testing::PrintToString(m.label + "|" + m.lead + "|" + m.text + "|" + m.trail));
                EXPECT_EQ(render_mapped_block(m), md::render_block(block_from_mapped(m)));
                all.push_back(m);
            }
        }
    }
    std::string joined;
    for (const MappedBlock& m : all) joined += md::render_block(block_from_mapped(m));
    // The joined rendering puts nothing between blocks, not even after one whose trail is empty.
    EXPECT_EQ(render_projected_blocks(all), joined);
}

TEST(TypeLabels, RawFallbackRendersTextUnchanged) {
    // Level 256 is out of range, so the label falls to raw and no heading marker is added to the
    // text.
    MappedBlock m{BlockId{3}, "heading:256", "# text\n", std::nullopt, 0, "", ""};
    EXPECT_EQ(render_mapped_block(m), "# text\n");
    EXPECT_EQ(render_projected_blocks({m, m}), "# text\n# text\n");
}

TEST(PageMappingTexts, BaseTextConcatenatesRendered) {
    EXPECT_EQ(base_text({}), "");
    // The second block has no line feed, and the joined text must not gain one.
    std::vector<BaseBlock> base{{BlockId{1}, "- a\n", "a", "bullet", std::nullopt},
                                {BlockId{2}, "  - b", "b", "bullet", BlockId{1}}};
    EXPECT_EQ(base_text(base), "- a\n  - b");
}

// Plain ASCII passes as it stands; a byte at 0x80 or above sends the text through the full check.
TEST(PageMappingTexts, WellFormedTextAtTheAsciiEdge) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {std::string("tab\tnul\0del\x7f\n", 16), std::string("tab\tnul\0del\x7f\n", 16)},
        {"\x80", "\xEF\xBF\xBD"},
        {"ascii then \xC3", "ascii then \xEF\xBF\xBD"},
        {"\xC3\xA9 then ascii", "\xC3\xA9 then ascii"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(well_formed_text(in), out) << ::testing::PrintToString(in);
}

TEST(PageMappingTexts, IllFormedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(well_formed_text("ok é"), "ok é");
    // The literals are split because b is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(well_formed_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_chars("a😀"), (std::u32string{U'a', U'😀'}));
}

// ASCII beside every other kind of byte: each ASCII byte stays itself, wherever it stands.
TEST(PageMappingTexts, CharactersOfMixedText) {
    // The explicit length 4 keeps the leading NUL, which would otherwise end the string at once. A
    // sequence cut short gives one replacement per byte, not one for the whole: E2 82 at the end
    // becomes two.
    const std::vector<std::pair<std::string, std::u32string>> cases = {
        {std::string("\0\x7f a", 4), std::u32string{U'\0', U'\x7f', U' ', U'a'}},
        {"\xC3\xA9z\xE2\x82\xAC", U"\u00E9z\u20AC"},
        {"\xC3z", U"\uFFFDz"},               // a lead byte whose sequence an ASCII byte cuts
        {"z\x80\xBFz", U"z\uFFFD\uFFFDz"},  // stray continuation bytes
        {"\xF0\x9F\x98\x80!", U"\U0001F600!"},
        {"ends cut \xE2\x82", U"ends cut \uFFFD\uFFFD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_chars(in), out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace tovel::sync_mappings
