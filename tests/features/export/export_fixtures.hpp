/*
 * Builds collected blocks, inline runs and artifact answers by hand, so rendering tests can start
 * without a vault or a parser. Small helpers fill in one run or block, and `rich_blocks` combines
 * them into a whole document. Blocks and answers meet through artifact ids: the ids set in
 * `rich_blocks` are the keys used in `rich_answers`, so the two must be changed together.
 */
#pragma once
// Small builders for collected blocks and inline runs, shared by the rendering tests.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "features/export/collect.hpp"
#include "features/export/fulfil.hpp"

namespace tovel::exports::fixtures {

inline ExportInline text(std::string t) { return ExportInline::plain(std::move(t)); }

// Sets the kind and the children and leaves the other fields at their defaults. `link` builds on
// it and adds its own fields.
inline ExportInline nested(ExportInline::Kind kind, InlineRuns children) {
  ExportInline run;
  run.kind = kind;
  run.children = std::move(children);
  return run;
}

// The link kind is passed in and not worked out from `href`, so a test can pair them freely and
// has to keep them consistent itself.
inline ExportInline link(std::string href, LinkTargetKind kind, InlineRuns children) {
  ExportInline run = nested(ExportInline::Kind::Link, std::move(children));
  run.href = std::move(href);
  run.link_kind = kind;
  return run;
}

// The target serves as both the shown text and the `href`. `value` belongs to the resolution
// result and stays empty where the kind needs none, as for the unresolved link in `rich_blocks`.
inline ExportInline wikilink(std::string target, WikilinkTarget::Kind kind, std::string value = {}) {
  ExportInline run;
  run.kind = ExportInline::Kind::Wikilink;
  // Copied here and moved on the next line; in the other order the text would be taken from a
  // moved-from string.
  run.text = target;
  run.href = std::move(target);
  run.wikilink = WikilinkTarget{kind, std::move(value)};
  return run;
}

// For runs with text and no children. The default artifact 0 is also a real id, that of the
// highlight in `rich_answers`, so a run that needs its own artifact must pass the id, as the
// inline formula does with 3.
inline ExportInline single(ExportInline::Kind kind, std::string t, ArtifactId artifact = 0) {
  ExportInline run;
  run.kind = kind;
  run.text = std::move(t);
  run.artifact = artifact;
  return run;
}

// Sets the tag and the children alone. Fields that belong to one construct, such as `source` or
// `target`, are for the caller to fill in afterwards.
inline ExportBlock block(ConstructTag tag, std::vector<ExportBlock> children = {}) {
  ExportBlock b;
  b.construct.tag = tag;
  b.children = std::move(children);
  return b;
}

// Gives the block a single plain run. A block with mixed runs is built with `block` and gets its
// `runs` assigned directly, like the paragraph in `rich_blocks`.
inline ExportBlock with_text(ConstructTag tag, std::string t, std::vector<ExportBlock> children = {}) {
  ExportBlock b = block(tag, std::move(children));
  b.construct.runs = {text(std::move(t))};
  return b;
}

}  // namespace tovel::exports::fixtures

namespace tovel::exports::fixtures {

// One block of every construct, with a folded bullet, an image and a missing one, a callout, and
// artifacts for a highlight, a formula and a diagram (see `rich_answers`).
inline std::vector<ExportBlock> rich_blocks(std::string image_bytes) {
  std::vector<ExportBlock> out;
  ExportBlock fm = block(ConstructTag::FrontMatter);
  fm.construct.source = "---\ntitle: Rich\n---\n";
  fm.construct.rows = {FrontMatterRow{true, "title", "Rich"}};
  out.push_back(std::move(fm));
  ExportBlock h = with_text(ConstructTag::Heading, "Rich note");
  h.construct.heading_id = "rich-note";
  out.push_back(std::move(h));
  ExportBlock folded = with_text(ConstructTag::Bullet, "folded", {with_text(ConstructTag::Bullet, "hidden child")});
  // The next bullet has the same shape but stays open, so a test can compare a hidden child with a
  // visible one.
  folded.collapsed = true;
  out.push_back(std::move(folded));
  out.push_back(with_text(ConstructTag::Bullet, "open", {with_text(ConstructTag::Bullet, "visible child")}));
  ExportBlock ord = with_text(ConstructTag::Ordered, "first");
  ord.construct.width = 1;
  out.push_back(std::move(ord));
  ExportBlock task = with_text(ConstructTag::Task, "task");
  task.construct.state = markdown::TaskState::Now;
  out.push_back(std::move(task));
  ExportBlock q = with_text(ConstructTag::Quote, "quoted");
  q.construct.quote_depth = 2;
  out.push_back(std::move(q));
  ExportBlock callout = block(ConstructTag::Callout, {with_text(ConstructTag::Paragraph, "inside")});
  callout.construct.callout_code = 4;
  callout.construct.label = "tip";
  callout.construct.title = InlineRuns{text("Tip")};
  out.push_back(std::move(callout));
  out.push_back(block(ConstructTag::Rule));
  ExportBlock para = block(ConstructTag::Paragraph);
  // Mixes plain text with an external link, an unresolved wikilink, a formula and a footnote
  // reference. The formula uses artifact 3, although it stands before the blocks with ids 0 to 2:
  // ids need not follow document order.
  para.construct.runs = {text("see "), link("https://example.org/", LinkTargetKind::External, {text("site")}),
                         text(" and "), wikilink("Other", WikilinkTarget::Kind::Unresolved),
                         single(ExportInline::Kind::InlineMath, "x", 3), single(ExportInline::Kind::FootnoteRef, "n")};
  out.push_back(std::move(para));
  ExportBlock code = block(ConstructTag::Code);
  code.construct.source = "let x = 1;";
  code.construct.language = "js";
  code.construct.artifact = 0;
  out.push_back(std::move(code));
  ExportBlock diagram = block(ConstructTag::Mermaid);
  diagram.construct.source = "graph TD; A-->B";
  diagram.construct.artifact = 1;
  out.push_back(std::move(diagram));
  ExportBlock math = block(ConstructTag::Math);
  math.construct.source = "e^{i\\pi}";
  math.construct.artifact = 2;
  out.push_back(std::move(math));
  ExportBlock table = block(ConstructTag::Table);
  // One alignment per column. The header has two cells and the single body row has two, so a
  // change to the number of columns must touch all three fields. Each cell is itself a list of
  // runs.
  table.construct.alignments = {1, 3};
  table.construct.header = {{text("k")}, {text("v")}};
  table.construct.body = {{{text("a")}, {text("1")}}};
  out.push_back(std::move(table));
  ExportBlock img = block(ConstructTag::Image);
  img.construct.target = "dot.png";
  img.construct.alt = "a dot";
  // The caller's bytes are moved into this block, the one place where they are used.
  img.construct.asset = ExportAsset::loaded("image/png", std::move(image_bytes));
  out.push_back(std::move(img));
  ExportBlock gone = block(ConstructTag::Image);
  gone.construct.target = "gone.png";
  // Has a cause where the image above has an asset, which is how a missing file is told apart from
  // a loaded one.
  gone.construct.cause = cause::AssetMissing{};
  out.push_back(std::move(gone));
  ExportBlock audio = block(ConstructTag::Audio);
  audio.construct.target = "rec.ogg";
  // Audio carries a relative address and no bytes, unlike the loaded image.
  audio.construct.url = "./rec.ogg";
  out.push_back(std::move(audio));
  ExportBlock embed = block(ConstructTag::Transclusion, {with_text(ConstructTag::Bullet, "embedded")});
  embed.construct.target = "Other";
  out.push_back(std::move(embed));
  ExportBlock raw = block(ConstructTag::Raw);
  // Holds `<`, `&` and `>`, so a renderer that forgets to escape raw source gives visibly
  // different output.
  raw.construct.source = "<raw & text>";
  out.push_back(std::move(raw));
  return out;
}

// Answers for `rich_blocks`; the highlight and the diagram carry handlers the policy must stop.
inline ArtifactAnswers rich_answers() {
  ArtifactAnswers a;
  // The `img` has a bare `src=x` and an `onerror` that would change the document title, so a
  // handler that ran would leave a trace a test can read.
  a[0] = ArtifactAnswer::of(RenderedArtifact::highlight(
      R"(<pre><code><span class="k">let</span> x = 1;<img src=x onerror="document.title='pwned-img'"></code></pre>)"));
  // A diagram takes two SVG strings. The first has the `onload` handler and a `rect`, the second a
  // `circle`, so the output shows which of them was used.
  a[1] = ArtifactAnswer::of(RenderedArtifact::diagram(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="80" viewBox="0 0 10 10" onload="document.title='pwned-svg'"><rect width="10" height="10" fill="#8ab"/></svg>)",
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="80" viewBox="0 0 10 10"><circle cx="5" cy="5" r="4"/></svg>)"));
  a[2] = ArtifactAnswer::of(RenderedArtifact::math(R"(<span class="katex">e<sup>iπ</sup></span>)"));
  a[3] = ArtifactAnswer::of(RenderedArtifact::math(R"(<span class="katex">x</span>)"));
  return a;
}

}  // namespace tovel::exports::fixtures

namespace tovel::exports::fixtures {

// A 1×1 PNG.
inline std::string tiny_png() {
  // The length is passed because the data contains zero bytes. Built from the pointer alone, the
  // string would end at the first of them, after 8 bytes instead of 68.
  return std::string(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04\x00"
      "\x00\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06\x00\x02\x30\x81"
      "\xd0\x2f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      68);
}

}  // namespace tovel::exports::fixtures
