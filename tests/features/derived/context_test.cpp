/*
 * Checks how a block's context is found: the heading or parent list item above it, plus the chain
 * of those around it. Pages are indexed into a database, an outline of their list items and
 * headings is read back, and block_context walks that outline for a given sequence number and
 * depth. The outline can be read whole, for some notes, or cut to a bound, and these must agree.
 * Clipping of long text and tidying of the chain against the note's title are tested on plain
 * values.
 */
#include "features/derived/context.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "features/derived/page_writer.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

}  // namespace

// Stands outside the unnamed namespace because gtest finds it by argument-dependent lookup, which
// wouldn't look in there. Without it a failed comparison would print raw bytes.
void PrintTo(const BlockContext& c, std::ostream* os) {
  *os << context_kind_name(c.kind) << " '" << c.text << "' [";
  for (const auto& t : c.chain) *os << t << "|";
  *os << "]";
}

namespace {

struct ContextCase {
  const char* name;
  const char* text;
  // Counts blocks from 0 in page order, blank lines included: in "# A\n\npara\n" the paragraph is
  // 2.
  std::uint32_t seq;
  std::optional<BlockContext> expected;
};

BlockContext heading(std::string text, std::vector<std::string> chain) {
  return BlockContext{BlockContext::Kind::Heading, std::move(text), std::move(chain)};
}
BlockContext parent(std::string text, std::vector<std::string> chain) {
  return BlockContext{BlockContext::Kind::Parent, std::move(text), std::move(chain)};
}

const std::string kLong(200, 'h');
const std::string kLongClipped = std::string(160, 'h') + "\u2026";

// A list item above wins as Parent, otherwise the nearest heading counts. A heading ends the lists
// before it: in "- item\n# H\n- next\n  - deep\n" the chain for "deep" is H, next. A chain of four
// is kept whole, while a to f shrinks to first, ellipsis, last.
TEST(BlockContextTest, ContextOfABlockFollowsTheOutlineAboveIt) {
  // A named variable because the case keeps only the c_str pointer, which must stay valid through
  // the loop.
  const std::string long_heading = "# " + kLong + "\n\npara\n";
  const ContextCase cases[] = {
      {"first-block task", "- [ ] task\n", 0, std::nullopt},
      {"paragraph before any heading", "para\n\n# later\n", 0, std::nullopt},
      {"blank lines are blocks of their own", "# A\n\npara\n", 2, heading("A", {"A"})},
      {"heading under heading", "# A\n\n## B\n\npara\n", 4, heading("B", {"A", "B"})},
      {"nested bullet", "- outer\n  - inner\n", 1, parent("outer", {"outer"})},
      {"list item heading marker dropped", "- ## x\n  - child\n", 1, parent("x", {"x"})},
      {"same-level heading not in chain", "## one\n\n## two\n\npara\n", 4, heading("two", {"two"})},
      {"item under a heading", "- item\n# H\n- next\n  - deep\n", 3, parent("next", {"H", "next"})},
      {"chain of six shortened", "- a\n  - b\n    - c\n      - d\n        - e\n          - f\n            - g\n", 6,
       parent("f", {"a", "\u2026", "f"})},
      {"chain of four whole", "- a\n  - b\n    - c\n      - d\n        - e\n", 4, parent("d", {"a", "b", "c", "d"})},
      {"long context text clipped", long_heading.c_str(), 2, heading(kLongClipped, {kLongClipped})},
  };
  for (const auto& c : cases) {
    IndexFixture fx;
    ASSERT_TRUE(index_page(fx.conn, "n.md", c.text)) << c.name;
    // Filtering on seq alone is enough because each case has an index with a single page.
    auto depth = testing::rows_of(fx.conn, "SELECT depth FROM blocks WHERE seq = " + std::to_string(c.seq));
    ASSERT_EQ(depth.size(), 1u) << c.name;
    auto outline = read_context_outline(fx.conn);
    ASSERT_TRUE(outline) << c.name << ": " << outline.error().message();
    auto got = block_context(*outline, "n.md", c.seq, std::stoll(*depth[0][0]));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(BlockContextTest, OutlineHoldsOnlyListItemsAndHeadingsPerNote) {
  IndexFixture fx;
  ASSERT_TRUE(index_page(fx.conn, "a.md", "# T\n\npara\n\n- [ ] task\n"));
  ASSERT_TRUE(index_page(fx.conn, "b.md", "plain\n"));
  auto outline = read_context_outline(fx.conn);
  ASSERT_TRUE(outline);
  // A note without headings or list items has no entry at all, so look it up with contains before
  // calling at, which throws.
  EXPECT_FALSE(outline->contains("b.md"));
  // The page has five blocks, two of them blank; only "# T" and the task are kept.
  ASSERT_EQ(outline->at("a.md").size(), 2u);
  EXPECT_EQ(outline->at("a.md")[0].heading_level, std::optional<std::uint8_t>(1));
  EXPECT_TRUE(outline->at("a.md")[1].task);
  EXPECT_TRUE(outline->at("a.md")[1].list_item);

  // Reading just some notes gives those notes' entries exactly.
  ASSERT_TRUE(index_page(fx.conn, "c.md", "- x\n  - y\n"));
  auto all = read_context_outline(fx.conn);
  ASSERT_TRUE(all);
  // Repeats, notes without outline entries and unknown paths are all accepted and add nothing to
  // the result.
  auto some = read_context_outline_of(fx.conn, {"c.md", "a.md", "c.md", "b.md", "missing.md"});
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (ContextOutline{{"a.md", all->at("a.md")}, {"c.md", all->at("c.md")}}));
  auto none = read_context_outline_of(fx.conn, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A bounded outline leaves out entries, yet every row's context is what the whole outline gives, for one row of a note and for two sharing the note's bound.
TEST(BlockContextTest, BoundedOutlineGivesTheContextsOfTheWholeOutline) {
  IndexFixture fx;
  const std::string text =
      "# A\n\n## B\n- item\n  - ## x\n    - [ ] child\n# H\n- next\n  - deep\n    - [ ] t\n      - d\n"
      "## C\npara\n- a\n  - b\n    - [x] c\n      - d\n        - e\n          - f\n            - g\n- last\n";
  ASSERT_TRUE(index_page(fx.conn, "n.md", text));
  ASSERT_TRUE(index_page(fx.conn, "other.md", "# O\n- o\n  - p\n"));
  const auto page = testing::rows_of(fx.conn, "SELECT id FROM pages WHERE rel_path = 'n.md'");
  ASSERT_EQ(page.size(), 1u);
  const std::int64_t page_id = std::stoll(*page[0][0]);
  const auto blocks = testing::rows_of(fx.conn, "SELECT seq, depth FROM blocks b WHERE page_id = " +
                                                    std::to_string(page_id) + " ORDER BY seq", 2);
  auto whole = read_context_outline(fx.conn);
  ASSERT_TRUE(whole);
  std::size_t smaller = 0;
  for (const auto& first : blocks) {
    // Pairs each block with every block, itself included, so the case of one row per note is
    // covered along with two rows sharing a bound.
    for (const auto& second : blocks) {
      const std::uint32_t seqs[] = {static_cast<std::uint32_t>(std::stoul(*first[0])),
                                    static_cast<std::uint32_t>(std::stoul(*second[0]))};
      const std::int64_t depths[] = {std::stoll(*first[1]), std::stoll(*second[1])};
      // One bound serves both rows, so it takes the larger sequence number and the larger depth.
      // Rows at seq 3, depth 0 and seq 5, depth 2 would share 5 and 2.
      const OutlineBound bound{page_id, "n.md", std::max(seqs[0], seqs[1]), std::max(depths[0], depths[1])};
      auto bounded = read_context_outline_within(fx.conn, std::span<const OutlineBound>(&bound, 1));
      ASSERT_TRUE(bounded) << bounded.error().message();
      EXPECT_FALSE(bounded->contains("other.md"));
      // Counts the bounds that really cut something. Without the check after the loops, a reader
      // that ignored the bound would pass.
      if (bounded->contains("n.md") && bounded->at("n.md").size() < whole->at("n.md").size()) ++smaller;
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(block_context(*bounded, "n.md", seqs[i], depths[i]), block_context(*whole, "n.md", seqs[i], depths[i]))
            << "seq " << seqs[i] << " beside " << seqs[1 - i];
      }
    }
  }
  EXPECT_GT(smaller, 0u);
  auto none = read_context_outline_within(fx.conn, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The limit applies to the text before the ellipsis: 160 characters stay as they are, and 161
// become 160 plus the ellipsis.
TEST(ClipSnippetTest, ClipsAfterOneHundredSixtyCharacters) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {std::string(200, 'a'), std::string(160, 'a') + "\u2026"},
      {std::string(160, 'a'), std::string(160, 'a')},
      {std::string(161, 'a'), std::string(160, 'a') + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_snippet(c.text), c.expected) << c.text.size();
  // Characters, not bytes: 161 two-byte letters keep 160 of them.
  std::string accents;
  // Each letter is two bytes in UTF-8, so 160 kept letters are the first 320 bytes. Cutting at
  // byte 160 would keep only 80.
  for (int i = 0; i < 161; ++i) accents += "\u00e9";
  EXPECT_EQ(clip_snippet(accents), accents.substr(0, 320) + "\u2026");
}

// The title is dropped only as the outermost entry, so {"U", "T"} keeps it. If nothing is left,
// the whole context goes: a heading that merely repeats the title gives nullopt.
TEST(DedupeContextChainTest, DropsRepeatsAndTheNoteTitle) {
  const struct {
    const char* name;
    std::optional<BlockContext> context;
    const char* title;
    std::optional<BlockContext> expected;
  } cases[] = {
      {"none stays none", std::nullopt, "T", std::nullopt},
      {"consecutive repeats", heading("Y", {"X", "X", "Y"}), "T", heading("Y", {"X", "Y"})},
      {"only the title", heading("T", {"T"}), "T", std::nullopt},
      {"title outermost", heading("U", {"T", "U"}), "T", heading("U", {"U"})},
      {"title elsewhere kept", parent("T", {"U", "T"}), "T", parent("T", {"U", "T"})},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_context_chain(c.context, c.title), c.expected) << c.name;
}

}  // namespace
}  // namespace tovel::derived
