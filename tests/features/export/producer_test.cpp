/*
 * Checks how export blocks and inline runs become HTML, and which degradation causes are recorded
 * on the way. A block goes through produce_export_blocks, which picks a transcoder from a table by
 * construct tag and reports to a CensusRecorder; render_export_node then turns the resulting rows
 * into text. Rendered artifacts are not made here: the tests put answers into a map that the
 * context points to, so success, failure and absence can each be staged. Depth marks are a
 * separate pass, run on finished rows by mark_bullet_depth.
 */
#include "features/export/producer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "export_fixtures.hpp"

namespace tovel::exports {
namespace {

using namespace fixtures;
using K = ExportInline::Kind;

// Renders the note through the production writer, so expected rows stay valid when the wording of
// a note changes.
std::string note_html(const DegradationCause& c) { return render_export_node(write_degradation_note(c)); }

// Leaves the failure's second field empty; causes are compared by equality, so a recorded failure
// with detail would not match.
DegradationCause failed(RendererFailure::Kind kind) { return cause::RendererFailed{RendererFailure{kind, {}}}; }

// One block and everything it should produce. The block comes from a function because most cases
// must set fields after building it.
struct RowCase {
  std::string name;
  std::function<ExportBlock()> make;
  std::string html;  // "{note}" stands for the note of the single cause
  std::vector<DegradationCause> causes;
  // Adjusts capabilities or supplies artifact answers before the block is transcoded. Left empty,
  // the case runs with the default context and no answers.
  std::function<void(TranscodeContext&, ArtifactAnswers&)> setup = {};
};

TEST(TranscoderTest, EachConstructWritesItsRow) {
  const std::vector<RowCase> cases = {
      {"bullet with a child folds",
       [] { return with_text(ConstructTag::Bullet, "a", {with_text(ConstructTag::Bullet, "b")}); },
       R"(<li class="ed-row ed-has-fold" data-slot="list"><button type="button" class="ed-fold" aria-label="Toggle fold" aria-expanded="true"></button><div class="ed-block ed-bullet">a</div><ul><li class="ed-row" data-slot="list"><div class="ed-block ed-bullet">b</div></li></ul></li>)",
       {}},
      {"collapsed bullet",
       [] {
         ExportBlock b = with_text(ConstructTag::Bullet, "a", {with_text(ConstructTag::Bullet, "b")});
         // Collapsing keeps the children in the output: the list is only hidden, and with
         // until-found a browser's page search can still reveal it. The button's aria-expanded has
         // to change along with it.
         b.collapsed = true;
         return b;
       },
       R"(<li class="ed-row ed-has-fold ed-collapsed" data-slot="list"><button type="button" class="ed-fold" aria-label="Toggle fold" aria-expanded="false"></button><div class="ed-block ed-bullet">a</div><ul hidden="until-found"><li class="ed-row" data-slot="list"><div class="ed-block ed-bullet">b</div></li></ul></li>)",
       {}},
      {"collapsed bullet without children does not fold",
       [] {
         ExportBlock b = with_text(ConstructTag::Bullet, "a");
         // Without children there is nothing to hide, so the flag yields neither button nor class.
         // The anchor still becomes the row's id.
         b.collapsed = true;
         b.anchor = "x1";
         return b;
       },
       R"(<li class="ed-row" id="x1" data-slot="list"><div class="ed-block ed-bullet">a</div></li>)", {}},
      {"collapsed paragraph never folds",
       [] {
         ExportBlock b = with_text(ConstructTag::Paragraph, "a", {with_text(ConstructTag::Paragraph, "b")});
         // A paragraph gets its child list but no fold control, so the flag must not hide the
         // child: a reader would have no button to open it again.
         b.collapsed = true;
         return b;
       },
       R"(<li class="ed-row"><p class="ed-block ed-paragraph">a</p><ul><li class="ed-row"><p class="ed-block ed-paragraph">b</p></li></ul></li>)",
       {}},
      {"ordered",
       [] {
         ExportBlock b = with_text(ConstructTag::Ordered, "i");
         // The number lands on the block as data-ord, while the width goes to the row as a style
         // variable.
         b.construct.number = 7;
         b.construct.width = 2;
         return b;
       },
       R"(<li class="ed-row" data-slot="ordered" style="--ed-ord-digits: 2"><div class="ed-block ed-ordered" data-ord="7">i</div></li>)",
       {}},
      {"task done",
       [] {
         ExportBlock b = with_text(ConstructTag::Task, "t");
         // The state is conveyed through a class and an aria-label, so it does not appear in the
         // text.
         b.construct.state = markdown::TaskState::Done;
         return b;
       },
       R"(<li class="ed-row" data-slot="list"><div class="ed-block ed-task ed-task-done" role="img" aria-label="Done">t</div></li>)",
       {}},
      {"quote depth 5 is capped",
       [] {
         ExportBlock b = with_text(ConstructTag::Quote, "q");
         // Depth is clamped to 3 in the data-qd attribute.
         b.construct.quote_depth = 5;
         return b;
       },
       R"(<li class="ed-row"><blockquote class="ed-block ed-quote" data-qd="3">q</blockquote></li>)", {}},
      {"heading level 9 is h6",
       [] {
         ExportBlock b = with_text(ConstructTag::Heading, "t");
         // Clamped to 6, since HTML has no h9. The tag, the class and the row's data-h must all
         // use the clamped value. The heading id sits on the heading itself, whereas a block
         // anchor sits on the row.
         b.construct.level = 9;
         b.construct.heading_id = "t-1";
         return b;
       },
       R"(<li class="ed-row" data-h="6"><h6 class="ed-block ed-heading ed-h6" id="t-1">t</h6></li>)", {}},
      {"heading level 0 is h1",
       [] {
         ExportBlock b = with_text(ConstructTag::Heading, "t");
         // The lower end of the same clamp: 0 becomes 1.
         b.construct.level = 0;
         b.construct.heading_id = "t";
         return b;
       },
       R"(<li class="ed-row" data-h="1"><h1 class="ed-block ed-heading ed-h1" id="t">t</h1></li>)", {}},
      {"rule",
       [] { return block(ConstructTag::Rule); },
       R"(<li class="ed-row"><hr class="ed-block ed-rule"></hr></li>)", {}},
      {"code with code off",
       [] {
         ExportBlock b = block(ConstructTag::Code);
         // With highlighting off the source is still written in full, its language is kept, and
         // the block counts as degraded.
         b.construct.source = "+x";
         b.construct.language = "diff";
         return b;
       },
       R"(<li class="ed-row" data-lang="diff"><pre class="ed-block ed-codeblock"><code data-lang="diff">+x</code></pre></li>)",
       {cause::CapabilityDisabled{ExportCapability::Code}},
       [](TranscodeContext& ctx, ArtifactAnswers&) { ctx.capabilities[2] = false; }},
      {"code without language ignores the capability",
       [] {
         ExportBlock b = block(ConstructTag::Code);
         // With no language there is no highlighting to lose, so switching code off records no
         // cause. The source is escaped as text.
         b.construct.source = "x<y";
         return b;
       },
       R"(<li class="ed-row" data-lang=""><pre class="ed-block ed-codeblock"><code>x&lt;y</code></pre></li>)", {},
       [](TranscodeContext& ctx, ArtifactAnswers&) { ctx.capabilities[2] = false; }},
      {"highlighted code",
       [] {
         ExportBlock b = block(ConstructTag::Code);
         b.construct.source = "x";
         b.construct.language = "js";
         // Selects the answer stored under key 4. Cases that leave this field alone are answered
         // under key 0.
         b.construct.artifact = 4;
         return b;
       },
       R"(<li class="ed-row" data-lang="js"><div class="ed-block ed-codeblock"><span class="k">x</span></div></li>)", {},
       [](TranscodeContext&, ArtifactAnswers& a) {
         // Artifact markup is inserted as it stands, not escaped, and takes the place of the plain
         // source.
         a[4] = ArtifactAnswer::of(RenderedArtifact::highlight(R"(<span class="k">x</span>)"));
       }},
      {"code of an unknown language",
       [] {
         ExportBlock b = block(ConstructTag::Code);
         b.construct.source = "x";
         b.construct.language = "zz";
         return b;
       },
       R"(<li class="ed-row" data-lang="zz"><pre class="ed-block ed-codeblock"><code data-lang="zz">x</code></pre></li>)",
       {cause::UnknownLanguage{"zz"}},
       [](TranscodeContext&, ArtifactAnswers& a) {
         // The answer carries no detail, so the zz in the cause has to come from the block's own
         // language.
         a[0] = ArtifactAnswer::degraded(ArtifactFailure::UnknownLanguage, std::nullopt);
       }},
      {"code without an answer",
       [] {
         ExportBlock b = block(ConstructTag::Code);
         // No answer is stored for this block. That must not fail the export: the source is shown
         // and the cause is RendererUnavailable.
         b.construct.source = "x";
         b.construct.language = "js";
         return b;
       },
       R"(<li class="ed-row" data-lang="js"><pre class="ed-block ed-codeblock"><code data-lang="js">x</code></pre></li>)",
       {cause::RendererUnavailable{}}},
      {"callout marks its children",
       [] {
         // Three children show the marking: each gets the callout's kind, but only the last gets
         // the tail attribute. With no title set, the head is an empty quote flagged as untitled.
         ExportBlock b = block(ConstructTag::Callout, {with_text(ConstructTag::Paragraph, "1"),
                                                       with_text(ConstructTag::Paragraph, "2"),
                                                       with_text(ConstructTag::Paragraph, "3")});
         b.construct.callout_code = 7;
         b.construct.label = "warning";
         return b;
       },
       R"(<li class="ed-row" data-callout="warning" data-callout-label="warning" data-callout-head="" data-callout-untitled=""><blockquote class="ed-block ed-quote" data-qd="1"></blockquote><ul><li class="ed-row" data-callout="warning"><p class="ed-block ed-paragraph">1</p></li><li class="ed-row" data-callout="warning"><p class="ed-block ed-paragraph">2</p></li><li class="ed-row" data-callout="warning" data-callout-tail=""><p class="ed-block ed-paragraph">3</p></li></ul></li>)",
       {}},
      {"titled folded callout of an unknown kind",
       [] {
         ExportBlock b = block(ConstructTag::Callout);
         // A code without a kind of its own falls back to note for data-callout, while the label
         // keeps the word custom.
         b.construct.callout_code = 13;
         b.construct.label = "custom";
         // A title fills the quote and removes the untitled attribute.
         b.construct.title = InlineRuns{text("T")};
         // Here 0 means collapsed, so a present zero must not be mistaken for no fold at all.
         b.construct.fold = 0;
         return b;
       },
       R"(<li class="ed-row" data-callout="note" data-callout-label="custom" data-callout-head="" data-callout-fold="collapsed"><blockquote class="ed-block ed-quote" data-qd="1">T</blockquote></li>)",
       {}},
      {"diagram drawn",
       [] {
         ExportBlock b = block(ConstructTag::Mermaid);
         b.construct.source = "graph";
         return b;
       },
       R"(<li class="ed-row" data-lang="mermaid"><div class="ed-block ex-diagram"><div class="ex-diagram-light"><svg>L</svg></div><div class="ex-diagram-dark"><svg>D</svg></div></div></li>)",
       {},
       [](TranscodeContext&, ArtifactAnswers& a) {
         // The first argument is the light drawing and the second the dark one; both are written
         // to the page.
         a[0] = ArtifactAnswer::of(RenderedArtifact::diagram("<svg>L</svg>", "<svg>D</svg>"));
       }},
      {"diagram answered with a highlight",
       [] {
         ExportBlock b = block(ConstructTag::Mermaid);
         // The answer exists but is a highlight, not a diagram. Its markup must not be used, so
         // the row shows the diagram's source and records WrongArtifactKind.
         b.construct.source = "graph";
         return b;
       },
       R"(<li class="ed-row" data-lang="mermaid"><pre class="ed-block ed-codeblock"><code data-lang="mermaid">graph</code></pre></li>)",
       {failed(RendererFailure::Kind::WrongArtifactKind)},
       [](TranscodeContext&, ArtifactAnswers& a) { a[0] = ArtifactAnswer::of(RenderedArtifact::highlight("x")); }},
      {"diagram degraded without detail",
       [] { return block(ConstructTag::Mermaid); },
       R"(<li class="ed-row" data-lang="mermaid"><pre class="ed-block ed-codeblock"><code data-lang="mermaid"></code></pre></li>)",
       {cause::RendererUnavailable{}},
       [](TranscodeContext&, ArtifactAnswers& a) {
         // An invalid source normally needs detail to explain it; with none given, the cause falls
         // back to RendererUnavailable.
         a[0] = ArtifactAnswer::degraded(ArtifactFailure::InvalidSource, std::nullopt);
       }},
      {"maths with a failed answer",
       [] {
         ExportBlock b = block(ConstructTag::Math);
         // On failure the source is shown between its $$ delimiters, and the cause from the answer
         // is recorded unchanged.
         b.construct.source = "x^2";
         return b;
       },
       R"(<li class="ed-row"><pre class="ed-block ed-raw">$$x^2$$</pre></li>)", {cause::RendererTimeout{}},
       [](TranscodeContext&, ArtifactAnswers& a) { a[0] = ArtifactAnswer::failed(cause::RendererTimeout{}); }},
      {"maths typeset",
       [] { return block(ConstructTag::Math); },
       R"(<li class="ed-row"><div class="ed-block ed-math"><span class="katex">x</span></div></li>)", {},
       [](TranscodeContext&, ArtifactAnswers& a) {
         a[0] = ArtifactAnswer::of(RenderedArtifact::math(R"(<span class="katex">x</span>)"));
       }},
      {"table with alignments and a causing cell",
       [] {
         ExportBlock b = block(ConstructTag::Table);
         // Two alignments for three columns: 0 adds no class, 2 centres, and the third column,
         // which has no entry, is treated like 0. Header and body cells follow the same list.
         b.construct.alignments = {0, 2};
         b.construct.header = {{text("A")}, {text("B")}, {text("C")}};
         // The link inside a cell is made inert, and its cause has to travel up to the table
         // block. The scheme is the part before the colon, x.
         b.construct.body = {{{text("1")}, {link("x:y", LinkTargetKind::UnsafeScheme, {text("2")})}, {text("3")}}};
         return b;
       },
       R"(<li class="ed-row"><div class="ed-block ed-raw ed-table"><table class="ex-table"><thead><tr><th>A</th><th class="ex-align-center">B</th><th>C</th></tr></thead><tbody><tr><td>1</td><td class="ex-align-center"><span class="ed-link ex-inert" data-inert="unsafe-scheme">2</span></td><td>3</td></tr></tbody></table></div></li>)",
       {cause::UnsafeScheme{"x"}}},
      {"front matter",
       [] {
         ExportBlock b = block(ConstructTag::FrontMatter);
         // The opening line ends in CRLF, yet the fence span must hold the three dashes alone.
         b.construct.source = "---\r\ntitle: x\njunk\n---\n";
         // A row flagged true is written as key and value with the colon added back; one flagged
         // false is written whole as plain text.
         b.construct.rows = {FrontMatterRow{true, "title", "x"}, FrontMatterRow{false, "", "junk"}};
         return b;
       },
       R"(<li class="ed-row"><div class="ed-block ed-frontmatter"><span class="ed-fm-fence">---</span><span class="ed-fm-row"><span class="ed-fm-key">title:</span><span class="ed-fm-val">x</span></span><span class="ed-fm-row ed-fm-plain">junk</span><span class="ed-fm-fence">---</span></div></li>)",
       {}},
      {"image inline",
       [] {
         ExportBlock b = block(ConstructTag::Image);
         b.construct.target = "a.png";
         // Quotes are escaped in the alt attribute but stay literal in the caption, where they are
         // ordinary text.
         b.construct.alt = "a \"b\"";
         // The bytes are embedded in the page: abcd becomes YWJjZA== in the data URL. The size
         // becomes width and height.
         b.construct.asset = ExportAsset::loaded("image/png", "abcd");
         b.construct.size = markdown::EmbedSize{10, 20};
         return b;
       },
       R"(<li class="ed-row ed-image-row"><figure class="ed-image"><img class="ed-image-img" src="data:image/png;base64,YWJjZA==" alt="a &quot;b&quot;" loading="lazy" width="10" height="20"><figcaption class="ed-image-alt">a "b"</figcaption></figure></li>)",
       {}},
      {"image missing",
       [] {
         ExportBlock b = block(ConstructTag::Image);
         b.construct.target = "gone.png";
         // With a cause instead of an asset, the row shows the target's name followed by the note.
         b.construct.cause = cause::AssetMissing{};
         return b;
       },
       R"(<li class="ed-row ed-image-row"><figure class="ed-image"><span class="ed-image-missing">gone.png</span>{note}</figure></li>)",
       {cause::AssetMissing{}}},
      {"audio",
       [] {
         ExportBlock b = block(ConstructTag::Audio);
         b.construct.target = "rec 1.ogg";
         // Audio is linked, not embedded. The space is percent-encoded in src, while the caption
         // shows the target as written.
         b.construct.url = "./rec 1.ogg";
         return b;
       },
       R"(<li class="ed-row ed-audio-row"><figure class="ed-audio"><audio class="ed-audio-player" controls="" preload="metadata" src="./rec%201.ogg"></audio><figcaption class="ed-audio-path">rec 1.ogg</figcaption></figure></li>)",
       {}},
      {"audio missing",
       [] {
         ExportBlock b = block(ConstructTag::Audio);
         b.construct.target = "r.ogg";
         // A missing recording gets no player, only its caption and the note.
         b.construct.cause = cause::AssetMissing{};
         return b;
       },
       R"(<li class="ed-row ed-audio-row"><figure class="ed-audio"><figcaption class="ed-audio-path">r.ogg</figcaption>{note}</figure></li>)",
       {cause::AssetMissing{}}},
      {"embed inlined",
       [] {
         // An inlined embed names its source and then carries the embedded blocks as ordinary
         // child rows.
         ExportBlock b = block(ConstructTag::Transclusion, {with_text(ConstructTag::Paragraph, "in")});
         b.construct.target = "N";
         return b;
       },
       R"(<li class="ed-row ex-embed-row"><div class="ed-block ex-embed"><span class="ex-embed-source">Embedded from N</span></div><ul><li class="ed-row"><p class="ed-block ed-paragraph">in</p></li></ul></li>)",
       {}},
      {"embed nested",
       [] {
         ExportBlock b = block(ConstructTag::Transclusion);
         b.construct.target = "N";
         // Target and anchor are joined with a hash into N#^a, and the same string appears in the
         // attribute, the text and the cause.
         b.construct.anchor = "^a";
         b.construct.transclusion = TransclusionState::NestedInert;
         return b;
       },
       R"(<li class="ed-row ex-embed-row"><div class="ed-block ex-embed"><span class="ed-wikilink ex-inert" data-target="N#^a" data-inert="embed">N#^a</span>{note}</div></li>)",
       {cause::NestedTransclusion{"N#^a"}}},
      {"embed disabled",
       [] {
         ExportBlock b = block(ConstructTag::Transclusion);
         b.construct.target = "N";
         // The row looks like the nested one, but the cause names the capability that is off, not
         // the target.
         b.construct.transclusion = TransclusionState::Disabled;
         return b;
       },
       R"(<li class="ed-row ex-embed-row"><div class="ed-block ex-embed"><span class="ed-wikilink ex-inert" data-target="N" data-inert="embed">N</span>{note}</div></li>)",
       {cause::CapabilityDisabled{ExportCapability::Transclusions}}},
      {"embed in a cycle",
       [] {
         ExportBlock b = block(ConstructTag::Transclusion);
         b.construct.target = "N";
         // The cause carries the state as well as the target, so a cycle can be told apart from
         // other unresolved embeds.
         b.construct.transclusion = TransclusionState::Cycle;
         return b;
       },
       R"(<li class="ed-row ex-embed-row"><div class="ed-block ex-embed"><span class="ed-wikilink ex-inert" data-target="N" data-inert="embed">N</span>{note}</div></li>)",
       {cause::TransclusionUnresolved{"N", TransclusionState::Cycle}}},
      {"raw bytes",
       [] {
         ExportBlock b = block(ConstructTag::Raw);
         // The byte 0xff is never valid UTF-8 and is replaced by U+FFFD, written as EF BF BD in
         // the expected string.
         b.construct.source = "a\xff<";
         return b;
       },
       "<li class=\"ed-row\"><pre class=\"ed-block ed-raw\">a\xEF\xBF\xBD&lt;</pre></li>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscodeContext ctx;
    ArtifactAnswers answers;
    // Calling an empty std::function throws, and many cases have no setup.
    if (c.setup) c.setup(ctx, answers);
    ctx.answers = &answers;
    CensusRecorder recorder;
    const std::vector<ExportBlock> blocks{c.make()};
    const auto rows = produce_export_blocks(blocks, transcoder_table(), ctx, recorder);
    ASSERT_EQ(rows.size(), 1u);
    std::string expected = c.html;
    if (const auto at = expected.find("{note}"); at != std::string::npos) {
      // Replaces the six characters of the placeholder. A case that uses it must list a cause, or
      // at(0) throws.
      expected.replace(at, 6, note_html(c.causes.at(0)));
    }
    EXPECT_EQ(render_export_node(rows[0]), expected);
    std::vector<DegradationCause> recorded;
    for (const auto& d : recorder.degradations) recorded.push_back(d.cause);
    // Compares content and order, so a cause recorded twice fails as well as one that is absent.
    EXPECT_EQ(recorded, c.causes);
    const std::uint32_t blocks_in = recorder.host.totals.blocks_in;
    // Counts direct children only, which is enough because no case nests deeper than one level.
    EXPECT_EQ(blocks_in, 1 + blocks[0].children.size());
    // This total counts blocks, and in these cases at most one block degrades.
    EXPECT_EQ(recorder.host.totals.degraded, c.causes.empty() ? 0u : 1u);
  }
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  // The lengths cover all three remainders modulo 3, hence two, one or no padding signs. The last
  // input reaches the two symbols of the alphabet: its bits split into 62, 63 and 60, giving +, /
  // and 8.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(encode_base64(in), out) << in;
    // Appending must keep what the string already holds, as when a data URL is built up in place.
    std::string appended = "data:";
    append_base64(appended, in);
    EXPECT_EQ(appended, "data:" + std::string(out));
  }
}

TEST(TranscoderTest, TheTableCoversEveryTagInOrder) {
  const auto& table = transcoder_table();
  // Transcoders are found by using the tag's value as an index, so an entry out of place would
  // send blocks to the wrong one.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
}

TEST(TranscoderTest, APayloadOfAnotherTagGivesTheNoteAndKeepsTheChildren) {
  // A copy, so the deliberate mismatch stays within this test.
  TranscoderTable table = transcoder_table();
  table[static_cast<std::size_t>(ConstructTag::Paragraph)].second = &transcode_heading;
  TranscodeContext ctx;
  CensusRecorder recorder;
  const std::vector<ExportBlock> blocks{
      with_text(ConstructTag::Paragraph, "p", {with_text(ConstructTag::Bullet, "c")})};
  const auto rows = produce_export_blocks(blocks, table, ctx, recorder);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(render_export_node(rows[0]),
            R"(<li class="ed-row"><span class="ex-note">This couldn't be drawn: the transcoder table and the construct disagreed</span><ul><li class="ed-row" data-slot="list"><div class="ed-block ed-bullet">c</div></li></ul></li>)");
  ASSERT_EQ(recorder.degradations.size(), 1u);
  EXPECT_EQ(recorder.degradations[0].cause, failed(RendererFailure::Kind::TranscoderDisagreed));
  // The record names the block's own tag, not the one the wrongly chosen transcoder handles. The
  // bullet below it is drawn as usual.
  EXPECT_EQ(recorder.degradations[0].construct, ConstructTag::Paragraph);
}

TEST(TranscoderTest, ChildrenAreRecordedBeforeTheirParentAndDeepOutlinesNeedNoRecursion) {
  TranscodeContext ctx;
  CensusRecorder recorder;
  ExportBlock parent = block(ConstructTag::Bullet, {block(ConstructTag::Paragraph)});
  // Parent and child use different schemes, p and c, so the order of the records shows which block
  // was reported first.
  parent.construct.runs = {link("p:1", LinkTargetKind::UnsafeScheme, {})};
  parent.children[0].construct.runs = {link("c:2", LinkTargetKind::UnsafeScheme, {})};
  parent.children[0].locator = BlockLocator::at({0, 0});
  // A chain 20,000 deep below a second top-level block.
  std::vector<ExportBlock> blocks;
  blocks.push_back(std::move(parent));
  blocks.push_back(with_text(ConstructTag::Bullet, "d"));
  // The pointer stays valid because blocks does not grow after this, and each children vector
  // receives a single element before tip moves into it.
  ExportBlock* tip = &blocks.back();
  for (int i = 0; i < 20'000; ++i) {
    tip->children.push_back(with_text(ConstructTag::Bullet, "d"));
    tip = &tip->children.back();
  }
  auto rows = produce_export_blocks(blocks, transcoder_table(), ctx, recorder);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(recorder.degradations.size(), 2u);
  EXPECT_EQ(recorder.degradations[0].cause, DegradationCause{cause::UnsafeScheme{"c"}});
  EXPECT_EQ(recorder.degradations[0].locator, BlockLocator::at({0, 0}));
  EXPECT_EQ(recorder.degradations[1].cause, DegradationCause{cause::UnsafeScheme{"p"}});
  // Two blocks from the first tree, plus the second root and its 20,000 descendants.
  EXPECT_EQ(recorder.host.totals.blocks_in, 2u + 20'001u);
  // Marking and rendering must also cope with this depth, so both run on the same rows.
  mark_bullet_depth(rows);
  std::string html;
  render_export_node(rows[1], html);
  std::size_t row_count = 0;
  for (auto at = html.find("<li "); at != std::string::npos; at = html.find("<li ", at + 1)) ++row_count;
  EXPECT_EQ(row_count, 20'001u);
}

// The marks of every row in document order, read back from the rendered rows.
std::string marks_of(const std::vector<ExportNode>& rows) {
  // All rows go into one string, so the marks are found in document order.
  std::string html;
  for (const auto& r : rows) render_export_node(r, html);
  std::string out;
  const std::string key = "data-bullet-mark=\"";
  for (auto at = html.find(key); at != std::string::npos; at = html.find(key, at + 1)) {
    // Takes the single character after the opening quote, which suffices because a mark is one
    // digit.
    out += html[at + key.size()];
  }
  return out;
}

TEST(TranscoderTest, DepthMarksAlternateAndRestartInsideAnEmbed) {
  TranscodeContext ctx;
  CensusRecorder recorder;
  // By depth alone x would be at level 3 and get 1. Inside the embed counting starts again, so x
  // gets 0 and y gets 1.
  ExportBlock embed = block(ConstructTag::Transclusion, {with_text(ConstructTag::Bullet, "x", {with_text(ConstructTag::Bullet, "y")})});
  embed.construct.target = "N";
  const std::vector<ExportBlock> blocks{
      with_text(ConstructTag::Bullet, "a", {with_text(ConstructTag::Bullet, "b", {std::move(embed)})}),
      with_text(ConstructTag::Paragraph, "p")};
  auto rows = produce_export_blocks(blocks, transcoder_table(), ctx, recorder);
  mark_bullet_depth(rows);
  // a b embed(depth 2) x(restarts) y, then the second top-level row.
  EXPECT_EQ(marks_of(rows), "010010");
  // The mark is the row's last attribute.
  EXPECT_EQ(rows[1].attrs.back(), (ExportAttr{"data-bullet-mark", "0", false}));
  EXPECT_EQ(rows[0].attrs.back().name, "data-bullet-mark");
}

// An inline counterpart of RowCase without a setup, because the cases share one context and one
// set of answers.
struct InlineCase {
  std::string name;
  InlineRuns runs;
  std::string html;
  std::vector<DegradationCause> causes;
};

TEST(InlineHtmlTest, RunsBecomeNodesAndCausesInOrder) {
  // A scheme is reported in lower case, so Foo:bar gives foo, but an href without a colon is
  // reported whole and unchanged. Inert links keep their text, and the causes of nested runs
  // precede the link's own.
  const std::vector<InlineCase> cases = {
      {"empty", {}, "", {}},
      {"text and markings",
       {text("a<b"), nested(K::Strong, {text("s")}), nested(K::Em, {text("e")}), nested(K::Strike, {text("k")}),
        nested(K::Highlight, {text("h")}), single(K::Code, "c&"), single(K::Tag, "t")},
       R"(a&lt;b<strong class="ed-strong">s</strong><em class="ed-em">e</em><s class="ed-strike">k</s><mark class="ed-highlight">h</mark><code class="ed-code">c&amp;</code><span class="ed-tag">#t</span>)",
       {}},
      {"bold around an unresolved wikilink",
       {nested(K::Strong, {wikilink("Nope", WikilinkTarget::Kind::Unresolved)})},
       R"(<strong class="ed-strong"><span class="ed-wikilink ex-inert" data-target="Nope" data-inert="unresolved-target">Nope</span></strong>)",
       {cause::CrossNoteLink{"Nope"}}},
      {"wikilink to another note and in this note",
       {wikilink("B", WikilinkTarget::Kind::OtherNote, "dir/B.md"), wikilink("#^k", WikilinkTarget::Kind::InNote, "k")},
       R"(<span class="ed-wikilink ex-inert" data-target="dir/B.md" data-inert="cross-note">B</span><a class="ed-wikilink" href="#k">#^k</a>)",
       {cause::CrossNoteLink{"dir/B.md"}}},
      {"unsafe scheme",
       {link("Foo:bar", LinkTargetKind::UnsafeScheme, {text("x")})},
       R"(<span class="ed-link ex-inert" data-inert="unsafe-scheme">x</span>)", {cause::UnsafeScheme{"foo"}}},
      {"unsafe link without a colon",
       {link("JavaScript", LinkTargetKind::UnsafeScheme, {})},
       R"(<span class="ed-link ex-inert" data-inert="unsafe-scheme"></span>)", {cause::UnsafeScheme{"JavaScript"}}},
      {"external link escapes its href",
       {link("https://x/a b\"", LinkTargetKind::External, {text("t")})},
       R"(<a class="ed-link" href="https://x/a%20b&#x22;" rel="noopener noreferrer">t</a>)", {}},
      {"link inside the document", {link("#h", LinkTargetKind::InDocument, {text("t")})},
       R"(<a class="ed-link" href="#h">t</a>)", {}},
      {"nested causes come before the link's own",
       {link("a.md", LinkTargetKind::Note, {wikilink("B", WikilinkTarget::Kind::OtherNote, "b.md")})},
       R"(<span class="ed-link ex-inert" data-href="a.md" data-inert="cross-note"><span class="ed-wikilink ex-inert" data-target="b.md" data-inert="cross-note">B</span></span>)",
       {cause::CrossNoteLink{"b.md"}, cause::CrossNoteLink{"a.md"}}},
      {"unresolved link target", {link("x y", LinkTargetKind::Unknown, {text("t")})},
       R"(<span class="ed-link ex-inert" data-href="x y" data-inert="unresolved-target">t</span>)",
       {cause::CrossNoteLink{"x y"}}},
      {"footnote references share one id",
       {single(K::FootnoteRef, "a"), single(K::FootnoteRef, "a")},
       R"(<span class="ed-footnoteref" id="tovel-0123abcd-fnref-a" data-footnote-defined="false">[^a]</span><span class="ed-footnoteref" id="tovel-0123abcd-fnref-a" data-footnote-defined="false">[^a]</span>)",
       {}},
      {"inline maths failed and typeset",
       {single(K::InlineMath, "x", 1), single(K::InlineMath, "y", 2), single(K::InlineMath, "z", 3)},
       R"(<code class="ed-code">$x$</code><span class="ed-inlinemath"><b>y</b></span><code class="ed-code">$z$</code>)",
       {cause::RendererTimeout{}, cause::RendererUnavailable{}}},
  };
  ArtifactAnswers answers;
  // Key 1 fails, key 2 succeeds and key 3 is left out. In the maths case x and z therefore fall
  // back to source between dollar signs, with a timeout and an unavailable renderer as their
  // causes.
  answers[1] = ArtifactAnswer::failed(cause::RendererTimeout{});
  answers[2] = ArtifactAnswer::of(RenderedArtifact::math("<b>y</b>"));
  TranscodeContext ctx;
  ctx.answers = &answers;
  // Footnote ids begin with this prefix, followed by fnref and the label.
  ctx.id_prefix = "tovel-0123abcd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InlineHtml out = write_export_inline_runs(c.runs, ctx);
    // Each top-level run gives exactly one node; nested runs end up inside their parent's node.
    EXPECT_EQ(out.nodes.size(), c.runs.size());
    EXPECT_EQ(render_export_node(ExportNode::fragment(out.nodes)), c.html);
    EXPECT_EQ(out.causes, c.causes);
  }
}

TEST(InlineHtmlTest, MathsSwitchedOffIsCapabilityDisabled) {
  ArtifactAnswers answers;
  // A usable answer is present on purpose: the switched-off capability must win over it.
  answers[0] = ArtifactAnswer::of(RenderedArtifact::math("<b>y</b>"));
  TranscodeContext ctx;
  ctx.answers = &answers;
  ctx.capabilities[static_cast<std::size_t>(ExportCapability::Math)] = false;
  const InlineHtml out = write_export_inline_runs({single(K::InlineMath, "x", 0)}, ctx);
  EXPECT_EQ(out.causes, (std::vector<DegradationCause>{cause::CapabilityDisabled{ExportCapability::Math}}));
}

}  // namespace
}  // namespace tovel::exports
