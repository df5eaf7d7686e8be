/*
 * Checks how a flat list of note blocks and a snapshot of pages, assets and embeds become a tree
 * of export blocks. Most tests build blocks by hand with the small helpers, place them in a
 * Fixture beside the snapshot's maps and capability switches, and call its collect. They then
 * compare the text that tree_of makes, or the fields of single constructs. Other checks call the
 * functions for links, footnotes, front matter, display math and fold keys directly. Block order
 * matters throughout, since locators, heading ids, ordinal widths and artifact ids all follow from
 * it.
 */
#include "features/export/collect.hpp"

#include <gtest/gtest.h>

#include "components/markdown/parse.hpp"

namespace tovel::exports {
namespace {

using markdown::Block;
using markdown::BlockKind;

// Sets just the fields shared by the tests; heading_level, lang, ordinal and quote_depth keep
// their defaults until the caller sets them on the returned block. depth is the outline depth,
// which decides parents and children.
Block block(BlockKind kind, std::string text, std::uint64_t depth = 0) {
  Block b;
  b.kind = kind;
  b.text = std::move(text);
  b.depth = depth;
  return b;
}
// Sets quote_depth and leaves the outline depth at 0. Quotes built here are therefore siblings by
// outline, and one that appears below a callout in an expected tree was put there by the callout
// grouping.
Block quote(std::string text, std::uint8_t depth = 1) {
  Block b = block(BlockKind::Quote, std::move(text));
  b.quote_depth = depth;
  return b;
}
// The text is fixed because the tests that use this look at the ordinal and the number width
// derived from it.
Block ordered(std::uint64_t n) {
  Block b = block(BlockKind::Ordered, "item");
  b.ordinal = n;
  return b;
}

// Runs the real markdown parser and keeps the bare block of each result, for the test that needs
// the parser's own split into blocks.
std::vector<Block> parsed(std::string_view text) {
  std::vector<Block> out;
  for (const auto& p : markdown::parse_document(text).blocks) out.push_back(p.block);
  return out;
}

// Holds the inputs of one collection. Each collect call builds a fresh context from the current
// snapshot and options, so a test fills in both first. It passes no fold state; the test that
// needs collapsed blocks builds its own context.
struct Fixture {
  ExportSnapshot snapshot;
  CollectOptions options;
  std::vector<ExportBlock> collect(std::set<std::string> labels = {}) {
    CollectContext ctx(snapshot, options, std::move(labels));
    return collect_snapshot(ctx);
  }
};

// Writes each block as tag:label, then its children in parentheses, then a space. The space also
// follows the last child, so one bullet with one child reads "bullet:0(bullet:0.0 ) ". Expected
// strings must keep those trailing spaces. It calls itself once per level of the tree.
std::string tree_of(const std::vector<ExportBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    out += std::string(construct_tag_name(b.construct.tag)) + ":" + block_label(b.origin, b.locator);
    if (!b.children.empty()) out += "(" + tree_of(b.children) + ")";
    out += " ";
  }
  return out;
}

TEST(BlockTreeTest, DepthsMakeParentsAndPathsAndAnchorsMakeLocators) {
  // The tree refers to blocks by their position in this list: root 0 gets children 1 and 2, and
  // the second root is block 3 with children 4 and 5.
  const auto forest = build_block_tree({0, 1, 1, 0, 2, 1});
  ASSERT_EQ(forest.size(), 2u);
  EXPECT_EQ(forest[0].children.size(), 2u);
  EXPECT_EQ(forest[1].index, 3u);
  ASSERT_EQ(forest[1].children.size(), 2u);  // depth 2 then depth 1: both children of the last top block
  EXPECT_EQ(forest[1].children[0].index, 4u);

  Fixture f;
  // The third bullet ends in an anchor mark. Its locator becomes ^a1 in place of the path 0.1,
  // while its sibling keeps 0.0 and the last bullet, the second at top level, gets 1.
  f.snapshot.blocks = {block(BlockKind::Bullet, "a"), block(BlockKind::Bullet, "b", 1),
                       block(BlockKind::Bullet, "c ^a1", 1), block(BlockKind::Bullet, "d")};
  const auto tree = f.collect();
  EXPECT_EQ(tree_of(tree), "bullet:0(bullet:0.0 bullet:^a1 ) bullet:1 ");
  EXPECT_EQ(tree[0].children[1].anchor, "a1");
  EXPECT_FALSE(tree[0].children[0].anchor);
}

TEST(CalloutTest, HeadersAbsorbTheirBodies) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::string tree;
  };
  // In the first case the bare ">" paragraph lies between quotes, so it is absorbed without
  // becoming a child or using a number: "three" is 0.2. In the second no quote follows the ">", so
  // it goes back to the top level as 1 and "plain" follows as 2. In the third the next quote has
  // depth 1, less than the callout's 2, so the callout ends with no children.
  const Case cases[] = {
      {"body with a separator line",
       {quote("[!TIP] Read this"), quote("one"), quote("two"), block(BlockKind::Paragraph, ">"), quote("three")},
       "callout:0(quote:0.0 quote:0.1 quote:0.2 ) "},
      {"pending lines without a quote after them stay out",
       {quote("[!note]"), quote("one"), block(BlockKind::Paragraph, ">"), block(BlockKind::Paragraph, "plain")},
       "callout:0(quote:0.0 ) paragraph:1 paragraph:2 "},
      {"a shallower quote ends a deeper callout", {quote("[!note] deep", 2), quote("shallow", 1)},
       "callout:0 quote:1 "},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.snapshot.blocks = c.blocks;
    EXPECT_EQ(tree_of(f.collect()), c.tree) << c.name;
  }

  struct Header {
    std::string text;
    std::string label;
    std::uint8_t code;
    std::uint8_t fold;
    bool title;
  };
  // The label is the bracketed word in lower case, even for a word such as recipe. fold depends on
  // the sign right after the bracket: 0 for a minus, 1 for a plus and 2 when there is none. A
  // title exists only when text follows the bracket and sign.
  const Header headers[] = {
      {"[!TIP] Read this", "tip", 4, 2, true},
      {"[!Summary]-", "summary", 1, 0, false},
      {"[!recipe]", "recipe", 13, 2, false},
      {"[!faq]+ Why?", "faq", 6, 1, true},
  };
  for (const auto& h : headers) {
    Fixture f;
    f.snapshot.blocks = {quote(h.text)};
    const auto tree = f.collect();
    ASSERT_EQ(tree.size(), 1u);
    const auto& c = tree[0].construct;
    EXPECT_EQ(c.tag, ConstructTag::Callout) << h.text;
    EXPECT_EQ(c.label, h.label);
    EXPECT_EQ(c.callout_code, h.code) << h.text;
    EXPECT_EQ(c.fold, h.fold) << h.text;
    EXPECT_EQ(c.title.has_value(), h.title) << h.text;
  }
}

TEST(ConstructTest, HeadingIdsOrdinalWidthsAndCodeKinds) {
  Fixture f;
  // Ids must be unique in the document. The mark in "intro!" leaves no trace, so it counts as a
  // third "intro" and gets the suffix 3. "!!!" leaves nothing to build an id from and falls back
  // to "section". Two separators in a row give two hyphens: the two spaces in "A  b", and the
  // space and underscore in the last heading, whose accented capital is lowered too.
  for (const char* text : {"Intro", "Intro", "intro!", "!!!", "A  b", "Caf\u00C9 _x_"}) {
    Block h = block(BlockKind::Heading, text);
    h.heading_level = 2;
    f.snapshot.blocks.push_back(h);
  }
  // Items 8, 9 and 10 form one run, and each gets the width of the widest number, 2 digits for 10,
  // so that the numbers can line up. The paragraph after them ends the run, so the later 7 stands
  // alone with width 1.
  for (const std::uint64_t n : {8, 9, 10}) f.snapshot.blocks.push_back(ordered(n));
  f.snapshot.blocks.push_back(block(BlockKind::Paragraph, "between"));
  f.snapshot.blocks.push_back(ordered(7));
  Block mermaid = block(BlockKind::Code, "graph TD");
  // The language is matched with its case: "Mermaid" stays an ordinary code block that keeps its
  // language as written, and only the lower-case spelling becomes a diagram. Both kinds draw from
  // the same counter of artifact ids, so the two blocks get neighbouring ids.
  mermaid.lang = "Mermaid";
  f.snapshot.blocks.push_back(mermaid);
  mermaid.lang = "mermaid";
  f.snapshot.blocks.push_back(mermaid);

  const auto tree = f.collect();
  // Indices below rely on this count: headings at 0 to 5, the numbered run at 6 to 8, the
  // paragraph at 9, the lone item at 10 and the two code blocks at 11 and 12.
  ASSERT_EQ(tree.size(), 13u);
  const char* ids[] = {"intro", "intro-2", "intro-3", "section", "a--b", "caf\u00E9--x"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(tree[i].construct.heading_id, ids[i]) << i;
    EXPECT_EQ(tree[i].construct.level, 2);
  }
  for (std::size_t i = 6; i < 9; ++i) EXPECT_EQ(tree[i].construct.width, 2u) << i;
  EXPECT_EQ(tree[10].construct.width, 1u);
  EXPECT_EQ(tree[11].construct.tag, ConstructTag::Code);
  EXPECT_EQ(tree[11].construct.language, "Mermaid");
  EXPECT_EQ(tree[12].construct.tag, ConstructTag::Mermaid);
  EXPECT_EQ(tree[11].construct.artifact + 1, tree[12].construct.artifact);
}

TEST(ConstructTest, ImagesAndAudioTakeTheirAssetOrACause) {
  // Large enough that the image must be listed in included_assets to be carried; the three-byte
  // "png" is carried without that. The bytes are no real picture, since collection doesn't decode
  // them.
  const std::string big(1'600'000, 'x');
  struct Case {
    const char* name;
    ExportAsset asset;
    bool images_on;
    bool included;
    std::optional<DegradationCause> cause;
  };
  // The order of the checks shows in the cases: a switched-off capability wins even when the image
  // is present and chosen, and choosing an image that is too large doesn't bring it in. The
  // over-budget size is what the image would take as base64, 4 characters for every 3 bytes begun:
  // 40,000,000 bytes make 13,333,334 groups, so 53,333,336 characters.
  const Case cases[] = {
      {"large, not chosen", ExportAsset::loaded("image/png", big), true, false, cause::AssetSkipped{}},
      {"large, chosen", ExportAsset::loaded("image/png", big), true, true, std::nullopt},
      {"small", ExportAsset::loaded("image/png", "png"), true, false, std::nullopt},
      {"images off", ExportAsset::loaded("image/png", "png"), false, true,
       cause::CapabilityDisabled{ExportCapability::Images}},
      {"too large", ExportAsset::too_large(40'000'000), true, true, cause::AssetOverBudget{53'333'336}},
      {"missing", ExportAsset::missing(), true, false, cause::AssetMissing{}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A block that holds nothing but an image embed takes the Image tag in place of its own, here
    // a bullet's and below a paragraph's.
    f.snapshot.blocks = {block(BlockKind::Bullet, "![[pic.png]]")};
    f.snapshot.images["pic.png"] = c.asset;
    f.options.capabilities[0] = c.images_on;
    if (c.included) f.options.included_assets.insert("pic.png");
    const auto tree = f.collect();
    const auto& construct = tree.at(0).construct;
    EXPECT_EQ(construct.tag, ConstructTag::Image) << c.name;
    EXPECT_EQ(construct.cause, c.cause) << c.name;
    // An image has either its asset or a cause, and not both.
    EXPECT_EQ(construct.asset.has_value(), !c.cause.has_value()) << c.name;
  }
  // With images off the map is not consulted: no entry still gives capability-disabled.
  Fixture off;
  off.snapshot.blocks = {block(BlockKind::Paragraph, "![[absent.png]]")};
  off.options.capabilities[0] = false;
  EXPECT_EQ(off.collect().at(0).construct.cause, DegradationCause(cause::CapabilityDisabled{ExportCapability::Images}));

  Fixture audio;
  // Audio is linked by a relative URL, not embedded, so the over-budget cause below reports the
  // plain file size of 60,000,000 without base64 growth.
  audio.snapshot.blocks = {block(BlockKind::Paragraph, "![[rec 1?.ogg]]"), block(BlockKind::Paragraph, "![[big.ogg]]"),
                           block(BlockKind::Paragraph, "![[gone.ogg]]")};
  audio.snapshot.audio["rec 1?.ogg"] = ExportAsset::loaded("audio/ogg", "OggS");
  audio.snapshot.audio["big.ogg"] = ExportAsset::too_large(60'000'000);
  const auto tree = audio.collect();
  EXPECT_EQ(tree[0].construct.tag, ConstructTag::Audio);
  EXPECT_EQ(tree[0].construct.url, "./rec 1%3F.ogg");
  EXPECT_FALSE(tree[0].construct.cause);
  EXPECT_EQ(tree[1].construct.cause, DegradationCause(cause::AssetOverBudget{60'000'000}));
  EXPECT_EQ(tree[2].construct.cause, DegradationCause(cause::AssetMissing{}));
  // A bare # or ? would cut the file name off as a fragment or query, % would start an escape, and
  // browsers read a backslash as a slash in file URLs. Those four are escaped, while the space
  // stays as it is.
  EXPECT_EQ(audio_source_url("rec #1.ogg"), "./rec %231.ogg");
  EXPECT_EQ(audio_source_url("a%b?c\\d"), "./a%25b%3Fc%5Cd");
}

EmbedRow row(std::string tag, std::uint64_t depth, std::string content) {
  EmbedRow r;
  r.tag = std::move(tag);
  r.depth = depth;
  r.content = std::move(content);
  return r;
}
// Every embed row carries the outcome Depth. The tests below expect Cycle, Inlined or NestedInert
// for such rows, which shows that a nested embed's state comes from the host's own transclusions
// map and the chain of open embeds, not from the outcome in the row.
EmbedRow embed_row(std::string target) {
  EmbedRow r;
  r.kind = EmbedRow::Kind::Embed;
  r.target = std::move(target);
  r.embed = TransclusionResolution::of(TransclusionResolution::Outcome::Depth);
  return r;
}

TEST(TransclusionCollectTest, StatesAndExpansion) {
  using Outcome = TransclusionResolution::Outcome;
  struct Case {
    const char* name;
    bool on;
    std::optional<TransclusionResolution> entry;
    TransclusionState state;
  };
  // The "off" case has an entry that says Cycle, yet reads Disabled, so the switch is tested
  // before the entry. An embed with no entry reads the same as one whose page was not found.
  const Case cases[] = {
      {"off", false, TransclusionResolution::of(Outcome::Cycle), TransclusionState::Disabled},
      {"no entry", true, std::nullopt, TransclusionState::UnresolvedPage},
      {"cycle", true, TransclusionResolution::of(Outcome::Cycle), TransclusionState::Cycle},
      {"anchor", true, TransclusionResolution::of(Outcome::UnresolvedAnchor), TransclusionState::UnresolvedAnchor},
      {"depth", true, TransclusionResolution::of(Outcome::Depth), TransclusionState::DepthExceeded},
      {"budget", true, TransclusionResolution::of(Outcome::Budget), TransclusionState::BudgetExceeded},
      {"page", true, TransclusionResolution::of(Outcome::UnresolvedPage), TransclusionState::UnresolvedPage},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.snapshot.blocks = {block(BlockKind::Paragraph, "![[Other]]")};
    f.options.capabilities[5] = c.on;
    // The key is the target as written in the embed plus an optional anchor; nullopt stands for an
    // embed of the whole note.
    if (c.entry) f.snapshot.transclusions[{"Other", std::nullopt}] = *c.entry;
    const auto tree = f.collect();
    EXPECT_EQ(tree.at(0).construct.tag, ConstructTag::Transclusion) << c.name;
    EXPECT_EQ(tree.at(0).construct.transclusion, c.state) << c.name;
    EXPECT_TRUE(tree.at(0).children.empty()) << c.name;
  }

  Fixture f;
  f.snapshot.rel_path = "Host.md";
  f.snapshot.pages = {{"notes/Other.md", "Other"}};
  f.snapshot.blocks = {block(BlockKind::Paragraph, "intro"), block(BlockKind::Paragraph, "![[Other]]")};
  // The rows start at depth 2, but the tree depends on relative depth: "first" becomes 1.0 and
  // "child" 1.0.0. Paths continue from the host's block 1, and rows from the embedded note carry
  // its path in front.
  f.snapshot.transclusions[{"Other", std::nullopt}] = TransclusionResolution::of_rows(
      {row("bullet", 2, "first"), row("bullet", 3, "child"), embed_row("Else")});
  const auto tree = f.collect();
  EXPECT_EQ(tree_of(tree),
            "paragraph:0 transclusion:1(bullet:notes/Other.md:1.0(bullet:notes/Other.md:1.0.0 ) "
            "transclusion:notes/Other.md:1.1 ) ");
  EXPECT_EQ(tree[1].construct.transclusion, TransclusionState::Inlined);
  // An embed inside the inlined note that the host does not embed stays inert.
  EXPECT_EQ(tree[1].children[1].construct.transclusion, TransclusionState::NestedInert);
  EXPECT_FALSE(tree[1].children[0].collapsed);

  // The embed's own row counts for the host, the rows it inlines for the embedded notes.
  CensusRecorder recorder;
  // The counts are read as blocks in, rendered, degraded and dropped. The embed itself, a row of
  // the host, gives one rendered block there; the inert embed inside it gives one degraded block
  // in the transcluded part and leaves the host's counts alone.
  record_block_outcome(recorder, tree[1], BlockOutcome::Rendered, {});
  record_block_outcome(recorder, tree[1].children[1], BlockOutcome::Degraded,
                       {cause::NestedTransclusion{"Else"}});
  EXPECT_EQ(recorder.host.by_tag[static_cast<std::size_t>(ConstructTag::Transclusion)], (ExportCounts{1, 1, 0, 0}));
  EXPECT_EQ(recorder.transcluded.totals, (ExportCounts{1, 0, 1, 0}));
  ASSERT_EQ(recorder.degradations.size(), 1u);
  EXPECT_EQ(block_label(recorder.degradations[0].origin, recorder.degradations[0].locator), "notes/Other.md:1.1");
}

TEST(TransclusionCollectTest, EmbedsThatComeBackEndAsCycles) {
  using Outcome = TransclusionResolution::Outcome;
  {
    Fixture f;  // a note embedding itself, and its resolution embedding it again
    f.snapshot.rel_path = "Self.md";
    f.snapshot.pages = {{"Self.md", "Self"}};
    f.snapshot.blocks = {block(BlockKind::Paragraph, "![[Self]]")};
    f.snapshot.transclusions[{"Self", std::nullopt}] =
        TransclusionResolution::of_rows({row("paragraph", 0, "text"), embed_row("Self")});
    // The first embed is expanded even though it names its own host, and the repeat inside it is
    // the cycle. Rows of an embed carry the path prefix even when the embedded note is the host
    // itself.
    const auto tree = f.collect();
    EXPECT_EQ(tree_of(tree), "transclusion:0(paragraph:Self.md:0.0 transclusion:Self.md:0.1 ) ");
    EXPECT_EQ(tree[0].children[1].construct.transclusion, TransclusionState::Cycle);
  }
  {
    Fixture f;  // the host embeds A and B, which embed each other
    f.snapshot.pages = {{"A.md", "A"}, {"B.md", "B"}};
    f.snapshot.blocks = {block(BlockKind::Paragraph, "![[A]]"), block(BlockKind::Paragraph, "![[B]]")};
    f.snapshot.transclusions[{"A", std::nullopt}] = TransclusionResolution::of_rows({embed_row("B")});
    f.snapshot.transclusions[{"B", std::nullopt}] = TransclusionResolution::of_rows({embed_row("A")});
    // Each top-level embed starts a new chain. Under the first, A opens B and then meets A again;
    // under the second, B opens A and then meets B. If the chain were shared between siblings, the
    // second embed would already end as a cycle.
    const auto tree = f.collect();
    EXPECT_EQ(tree_of(tree), "transclusion:0(transclusion:A.md:0.0(transclusion:B.md:0.0.0 ) ) "
                             "transclusion:1(transclusion:B.md:1.0(transclusion:A.md:1.0.0 ) ) ");
    EXPECT_EQ(tree[0].children[0].construct.transclusion, TransclusionState::Inlined);
    EXPECT_EQ(tree[0].children[0].children[0].construct.transclusion, TransclusionState::Cycle);
    EXPECT_EQ(tree[1].children[0].children[0].construct.transclusion, TransclusionState::Cycle);
  }
  (void)Outcome::Rows;
}

TEST(InlineCollectTest, RunsBecomeATree) {
  Fixture f;
  f.snapshot.rel_path = "ThisNote.md";
  f.snapshot.pages = {{"Other Note.md", "Other Note"}, {"Projects/Plan.md", "Plan"}};
  CollectContext ctx(f.snapshot, f.options, {"note"});
  const auto runs = collect_export_inlines(markdown::parse_inline_runs("**a *b* c**"), ctx);
  // The expected value is built from the inside out, because em is copied into strong's children
  // and must be complete by then.
  ExportInline em = ExportInline{};
  em.kind = ExportInline::Kind::Em;
  em.children = {ExportInline::plain("b")};
  ExportInline strong;
  strong.kind = ExportInline::Kind::Strong;
  strong.children = {ExportInline::plain("a "), em, ExportInline::plain(" c")};
  EXPECT_EQ(runs, InlineRuns{strong});
  EXPECT_EQ(flatten_inline_text(runs), "a b c");

  // Schemes match in any case and need no double slash, so "HTTPS:/x" is external. A scheme
  // outside the accepted ones is reported as unsafe. A scheme must start with a letter, so
  // "2024:plan" is looked up as a note name and isn't found.
  const std::pair<std::string, LinkTargetKind> links[] = {
      {"#top", LinkTargetKind::InDocument},     {"HTTPS:/x", LinkTargetKind::External},
      {"mailto:a@b", LinkTargetKind::External}, {"ftp:file", LinkTargetKind::UnsafeScheme},
      {"Other Note", LinkTargetKind::Note},     {"Missing Note", LinkTargetKind::Unknown},
      {"2024:plan", LinkTargetKind::Unknown},   {"", LinkTargetKind::Unknown},
  };
  for (const auto& [href, kind] : links) EXPECT_EQ(classify_link(href, ctx.pages), kind) << href;

  struct Wiki {
    std::string text;
    std::string target;
    std::optional<std::string> anchor;
    std::string display;
  };
  // Empty text falls back to the last part of the target without its .md ending. A name with an
  // anchor gains a pilcrow. A journal target with a real date is written out, while month 13 is no
  // date and stays as the bare name. Text that differs from the target is kept.
  const Wiki wikis[] = {
      {"", "Projects/Plan.md", std::nullopt, "Plan"},
      {"Plan", "Plan", std::string("b1"), "Plan\u00B6"},
      {"journal/2025-03-05", "journal/2025-03-05", std::nullopt, "5 March 2025"},
      {"", "journal/2025-13-05", std::nullopt, "2025-13-05"},
      {"My plan", "Plan", std::nullopt, "My plan"},
  };
  for (const auto& w : wikis) EXPECT_EQ(wikilink_display_text(w.text, w.target, w.anchor), w.display) << w.target;

  EXPECT_EQ(wikilink_target("", std::string("b1"), "ThisNote.md", ctx.pages),
            (WikilinkTarget{WikilinkTarget::Kind::InNote, "b1"}));
  // The host isn't in the page list here, and naming it in full doesn't count as a link within the
  // note; only the empty target above does.
  EXPECT_EQ(wikilink_target("ThisNote", std::string("b1"), "ThisNote.md", ctx.pages).kind,
            WikilinkTarget::Kind::Unresolved);
  // The lookup ignores case and the missing .md, and returns the path as the page list spells it.
  EXPECT_EQ(wikilink_target("projects/plan", std::nullopt, "ThisNote.md", ctx.pages),
            (WikilinkTarget{WikilinkTarget::Kind::OtherNote, "Projects/Plan.md"}));

  // The label ends at the first closing bracket, and a colon must follow at once: "[^a] b]: c"
  // fails on the space. Three leading spaces are allowed, but no other text.
  const std::pair<std::string, std::optional<std::string>> lines[] = {
      {"[^note]: text", "note"}, {"   [^note]: text", "note"}, {"[^note] : text", std::nullopt},
      {"[^]: text", std::nullopt}, {"[^a] b]: c", std::nullopt}, {"[^", std::nullopt}, {"x [^a]: b", std::nullopt},
  };
  for (const auto& [line, label] : lines) EXPECT_EQ(footnote_label_of_line(line), label) << line;
  EXPECT_EQ(footnote_labels_of("a\n[^one]: x\r\n  [^two]: y\n"), (std::set<std::string>{"one", "two"}));

  const auto refs = collect_export_inlines(markdown::parse_inline_runs("see [^note] and [^other]"), ctx);
  std::vector<std::pair<std::string, bool>> found;
  // The result also holds the plain text between the references, so those runs are skipped. A
  // label missing from the context's set still gives a reference, marked as undefined.
  for (const auto& r : refs) {
    if (r.kind == ExportInline::Kind::FootnoteRef) found.emplace_back(r.text, r.defined);
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, bool>>{{"note", true}, {"other", false}}));
}

TEST(FrontMatterTest, RowsArePairsOrPlainLines) {
  using Rows = std::vector<FrontMatterRow>;
  // Each row holds whether it is a pair, its key and its value; a plain line has an empty key.
  // Unindented list items join a key with no value, as under tags, but after "a: x" the line "- b"
  // stands alone. A blank line is kept when an indented line continues the value after it and
  // dropped before a new key. An indented line with no key before it keeps its indent in its own
  // key.
  const std::pair<std::string, Rows> cases[] = {
      {"---\ntitle: My note\ntags:\n- a\n- b\n\ndate: 2025\n---",
       {{true, "title", "My note"}, {true, "tags", "- a\n- b"}, {true, "date", "2025"}}},
      {"---\na: x\n  nested: 1\n---\n", {{true, "a", "x\n  nested: 1"}}},
      {"---\n  nested: 1\n---\n", {{true, "  nested", "1"}}},
      {"---\n: x\nno colon here\n---\n", {{false, "", ": x"}, {false, "", "no colon here"}}},
      {"---\na: x\n\n  more\n---\n", {{true, "a", "x\n\n  more"}}},
      {"---\na: x\n- b\n---\n", {{true, "a", "x"}, {false, "", "- b"}}},
      {"not front matter", {}},
  };
  for (const auto& [text, rows] : cases) EXPECT_EQ(front_matter_rows(text), rows) << text;
}

TEST(MathAndRequestsTest, DisplayMathsArtifactIdsAndRequests) {
  // The whole text must be one formula, apart from surrounding white space. The TeX between the
  // markers is returned unchanged, with its line breaks; trailing text or a second formula gives
  // nullopt.
  const std::pair<std::string, std::optional<std::string>> maths[] = {
      {"$$\nE = mc^2\n$$", "\nE = mc^2\n"},
      {"$$\nE = mc^2\n$$\n", "\nE = mc^2\n"},
      {"  $$x$$", "x"},
      {"$$a$$ and text", std::nullopt},
      {"$$a$$\n$$b$$", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [text, tex] : maths) EXPECT_EQ(display_math_tex(text), tex) << text;

  Fixture f;
  f.snapshot.blocks = parsed("Say $x$ and $y$.\n\n```py\nprint()\n```\n\n```\nplain\n```\n\n$$\nE\n$$\n");
  // This table's first line looks like an alignment row itself. It must take no artifact id, or
  // the formula in the next table would not get id 5.
  f.snapshot.blocks.push_back(block(BlockKind::Raw, "|:--|:-:|--:|\n|---|---|---|"));
  f.snapshot.blocks.push_back(block(BlockKind::Raw, "| a | b | c |\n|:--|:-:|--:|\n| $z$ | 2 | 3 |"));
  CollectContext ctx(f.snapshot, f.options, {});
  const auto tree = collect_snapshot(ctx);
  std::vector<ConstructTag> tags;
  for (const auto& b : tree) tags.push_back(b.construct.tag);
  ASSERT_GE(tags.size(), 4u);
  EXPECT_EQ(tags[0], ConstructTag::Paragraph);
  // Ids are given out during collection and kept here, so a block without a request leaves a gap
  // in the list.
  const auto requests = gather_artifact_requests(tree, f.options);
  std::vector<std::pair<ArtifactId, ArtifactRequest::Kind>> got;
  for (const auto& r : requests) got.emplace_back(r.id, r.kind);
  // $x$ 0, $y$ 1, the py block 2, the plain block 3 (no request), the formula 4, $z$ 5.
  EXPECT_EQ(got, (std::vector<std::pair<ArtifactId, ArtifactRequest::Kind>>{
                     {0, ArtifactRequest::Kind::InlineMath},
                     {1, ArtifactRequest::Kind::InlineMath},
                     {2, ArtifactRequest::Kind::CodeHighlight},
                     {4, ArtifactRequest::Kind::BlockMath},
                     {5, ArtifactRequest::Kind::InlineMath}}));
  const ExportBlock& table = tree.back();
  ASSERT_EQ(table.construct.tag, ConstructTag::Table);
  // The marks ":--", ":-:" and "--:" give 1, 2 and 3, for left, centre and right.
  EXPECT_EQ(table.construct.alignments, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(table.construct.header.size(), 3u);
  ASSERT_EQ(table.construct.body.size(), 1u);

  // The same tree is used again: requests follow the options passed here, not those in force when
  // the tree was collected.
  CollectOptions off = f.options;
  off.capabilities[static_cast<std::size_t>(ExportCapability::Code)] = false;
  off.capabilities[static_cast<std::size_t>(ExportCapability::Math)] = false;
  EXPECT_TRUE(gather_artifact_requests(tree, off).empty());
}

TEST(CollectWalkTest, DeepOutlinesAndFoldState) {
  Fixture f;
  constexpr std::uint64_t kDepth = 5000;
  // Each bullet is one level deeper than the one before, so the result is a single chain of 5000
  // blocks.
  for (std::uint64_t d = 0; d < kDepth; ++d) f.snapshot.blocks.push_back(block(BlockKind::Bullet, "x", d));
  std::vector<ExportBlock> tree = f.collect();
  std::uint64_t depth = 0;
  // Follows the first child with a pointer instead of calling itself, so the check uses no stack
  // per level.
  for (const ExportBlock* at = tree.empty() ? nullptr : &tree[0]; at != nullptr;
       at = at->children.empty() ? nullptr : &at->children[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);

  Fixture folds;
  folds.snapshot.blocks = {block(BlockKind::Bullet, "a"), block(BlockKind::Bullet, "b", 1),
                           block(BlockKind::Bullet, "a"), block(BlockKind::Bullet, "b", 1)};
  // A key joins depth, occurrence number and text with the separator 0x1F, so the second "a"
  // differs from the first by its 1. The literals are split because a hex escape takes in every
  // hex digit after it, and 0, 1, a and b are all hex digits.
  EXPECT_EQ(block_keys(folds.snapshot.blocks),
            (std::vector<std::string>{"0\x1F" "0\x1F" "a", "1\x1F" "0\x1F" "b", "0\x1F" "1\x1F" "a",
                                      "1\x1F" "1\x1F" "b"}));
  // Returns positions in the flat block list. The first key names the second "a", at position 2;
  // the other matches no block and is ignored.
  const auto collapsed = collapsed_block_indices(folds.snapshot.blocks, {"0\x1F" "1\x1F" "a", "9\x1F" "0\x1F" "z"});
  EXPECT_EQ(collapsed, (std::set<std::size_t>{2}));
  CollectContext ctx(folds.snapshot, folds.options, {}, collapsed);
  const auto folded = collect_snapshot(ctx);
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_FALSE(folded[0].collapsed);
  EXPECT_TRUE(folded[1].collapsed);
}

}  // namespace
}  // namespace tovel::exports
