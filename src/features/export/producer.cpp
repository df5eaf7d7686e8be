// Block rows: the seventeen transcoders, the row wrapper, the artifact lookup,
// the producer walk and the bullet depth marks.

#include "features/export/producer.hpp"

#include <algorithm>

#include "components/unicode/ascii.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::exports {
namespace {

using Children = std::vector<ExportNode>;

// The class always starts with ed-block, and a transcoder may pass several words at once: "ed-task
// ed-task-now" gives "ed-block ed-task ed-task-now".
ExportNode block_element(std::string tag, std::string_view construct_class) {
  ExportNode node = ExportNode::element(std::move(tag));
  node.set_attr("class", "ed-block " + std::string(construct_class));
  return node;
}

// For elements inside a block or standing outside the block scheme: the class is taken as given,
// without the ed-block word.
ExportNode classed(std::string tag, std::string cls) {
  ExportNode node = ExportNode::element(std::move(tag));
  node.set_attr("class", std::move(cls));
  return node;
}

ExportNode text_span(std::string cls, std::string text) {
  ExportNode node = classed("span", std::move(cls));
  node.push_child(text_node(std::move(text)));
  return node;
}

// The payload check every transcoder but the rule's makes first.
std::optional<TranscodeOutcome> disagreement(const ExportBlock& block, ConstructTag own, Children& children) {
  // On a match the children stay where they are, so the caller can still move them into its own
  // row. On a mismatch they are moved into the degraded row here, and the caller must return that
  // row and not touch them again.
  if (block.construct.tag == own) return std::nullopt;
  DegradationCause c = cause::RendererFailed{RendererFailure{RendererFailure::Kind::TranscoderDisagreed, {}}};
  // The note has to be written before the cause is moved into the outcome below.
  ExportNode note = write_degradation_note(c);
  TranscodeOutcome out;
  out.kind = TranscodeOutcome::Kind::Degraded;
  // The default spec is not foldable, so the children remain visible under the note without a fold
  // button.
  out.node = write_fold_wrapper(block, WrapperSpec{}, std::move(note), std::move(children));
  out.causes.push_back(std::move(c));
  return out;
}

// A content element holding inline runs, wrapped in its row.
TranscodeOutcome with_runs(const ExportBlock& block, ExportNode content, const InlineRuns& runs,
                           const WrapperSpec& spec, Children children, const TranscodeContext& ctx) {
  // Inline runs can bring causes of their own. They are handed to with_causes, so a single cause
  // in the text marks the whole block degraded although its row is still written in the normal
  // form.
  InlineHtml html = write_export_inline_runs(runs, ctx);
  content.append_children(std::move(html.nodes));
  return TranscodeOutcome::with_causes(write_fold_wrapper(block, spec, std::move(content), std::move(children)),
                                       std::move(html.causes));
}

// The one spec here that makes a row foldable. Bullets, ordered items and tasks go through it; the
// other constructs leave foldable false and get no button even when they have children.
WrapperSpec list_row(std::string slot) {
  WrapperSpec spec;
  spec.attrs.emplace_back("data-slot", std::move(slot));
  spec.foldable = true;
  return spec;
}

// Writes the whole number in decimal, not a single digit: 12 gives "12".
std::string digit(std::uint64_t n) { return std::to_string(n); }

// For a block that fell back to another form for exactly one reason; blocks that can gather
// several causes use with_causes.
TranscodeOutcome degraded(ExportNode node, DegradationCause c) {
  TranscodeOutcome out;
  out.kind = TranscodeOutcome::Kind::Degraded;
  out.node = std::move(node);
  out.causes.push_back(std::move(c));
  return out;
}

// The fallback form of code and diagrams, and the normal form of code without a language. The
// source goes in as a text node, not as raw HTML, and data-lang is left off when there is no
// language.
ExportNode plain_code(std::string_view source, const std::optional<std::string>& lang) {
  ExportNode pre = block_element("pre", "ed-codeblock");
  ExportNode code = ExportNode::element("code");
  if (lang) code.set_attr("data-lang", *lang);
  code.push_child(text_node(std::string(source)));
  pre.push_child(std::move(code));
  return pre;
}

std::string_view task_word(markdown::TaskState s) {
  switch (s.value) {
    case markdown::TaskState::Todo: return "todo";
    case markdown::TaskState::Now: return "now";
    case markdown::TaskState::Done: return "done";
    case markdown::TaskState::Cancelled: return "cancelled";
  }
  // The switch has no default, so a state outside the four named ones ends here and reads as a
  // task still to do. task_label falls back in the same way, which keeps class and label in
  // agreement.
  return "todo";
}

std::string_view task_label(markdown::TaskState s) {
  switch (s.value) {
    case markdown::TaskState::Todo: return "To do";
    case markdown::TaskState::Now: return "Now";
    case markdown::TaskState::Done: return "Done";
    case markdown::TaskState::Cancelled: return "Cancelled";
  }
  return "To do";
}

std::string_view align_class(const std::vector<std::uint8_t>& alignments, std::size_t column) {
  // A row may have more cells than there are alignments. An empty result tells the table writer to
  // leave the class attribute out.
  if (column >= alignments.size()) return {};
  switch (alignments[column]) {
    case 1: return "ex-align-left";
    case 2: return "ex-align-center";
    case 3: return "ex-align-right";
    default: return {};
  }
}

// Tests for a word within the class value, not for the whole value, because a row's class holds
// several: an embed row carries "ed-row ex-embed-row".
bool has_class_word(const ExportNode& node, std::string_view word) {
  for (const auto& attr : node.attrs) {
    if (attr.name == "class" && holds_word(attr.value, word)) return true;
  }
  return false;
}

}  // namespace

const ArtifactAnswer* TranscodeContext::answer(ArtifactId id) const {
  // Null stands both for a missing answer map and for an id the map lacks, so callers treat the
  // two alike. A non-null result points into the map and is good only as long as that entry lives.
  if (answers == nullptr) return nullptr;
  const auto it = answers->find(id);
  return it == answers->end() ? nullptr : &it->second;
}

TranscodeOutcome TranscodeOutcome::with_causes(ExportNode node, std::vector<DegradationCause> causes) {
  TranscodeOutcome out;
  // The kind must be settled before the causes are moved out below.
  out.kind = causes.empty() ? Kind::Rendered : Kind::Degraded;
  out.node = std::move(node);
  out.causes = std::move(causes);
  return out;
}

std::string_view callout_kind_name(std::uint8_t code) {
  // The position in this list is the callout code: 4 gives "tip" and 12 gives "quote", while 13 is
  // out of range and gives "note". Reordering the names changes what existing codes mean.
  static constexpr std::array<std::string_view, kCalloutKindCount> kNames{
      "note", "abstract", "info", "todo", "tip", "success", "question",
      "warning", "failure", "danger", "bug", "example", "quote"};
  return code < kNames.size() ? kNames[code] : kNames[0];
}

// Builds the li in a fixed order: fold button if any, content, then the ul of child rows.
// mark_bullet_depth later finds nested rows through exactly this shape, a ul directly inside an
// li, so a change here has to be matched there.
ExportNode write_fold_wrapper(const ExportBlock& block, const WrapperSpec& spec, ExportNode content,
                              std::vector<ExportNode> children) {
  // A row without children has nothing to fold, so the spec's wish alone is not enough.
  const bool foldable = spec.foldable && !children.empty();
  // The stored collapsed state counts only where a button exists. Otherwise a row could hide its
  // children with no control to bring them back.
  const bool collapsed = foldable && block.collapsed;
  std::string cls = "ed-row";
  for (const auto& c : spec.classes) cls += " " + c;
  if (foldable) cls += " ed-has-fold";
  if (collapsed) cls += " ed-collapsed";
  ExportNode row = ExportNode::element("li");
  row.push_attr("class", std::move(cls), false);
  // The anchor id sits on the row itself; a heading puts its own id on the h element inside.
  if (block.anchor) row.push_attr("id", *block.anchor, false);
  for (const auto& [name, value] : spec.attrs) row.push_attr(name, value, false);
  if (foldable) {
    ExportNode button = ExportNode::element("button");
    button.push_attr("type", "button", false);
    button.push_attr("class", "ed-fold", false);
    button.push_attr("aria-label", "Toggle fold", false);
    button.push_attr("aria-expanded", collapsed ? "false" : "true", false);
    row.push_child(std::move(button));
  }
  row.push_child(std::move(content));
  if (!children.empty()) {
    ExportNode list = ExportNode::element("ul");
    // With until-found, browsers that support it can still match the hidden text in find-in-page
    // and reveal the list.
    if (collapsed) list.push_attr("hidden", "until-found", false);
    list.append_children(std::move(children));
    row.push_child(std::move(list));
  }
  return row;
}

std::variant<std::string, DegradationCause> lookup_artifact(const TranscodeContext& ctx, ArtifactId id,
                                                            ExportCapability capability,
                                                            const std::optional<std::string>& language) {
  // The capability is tested first, so a switched-off feature is reported as disabled even when an
  // answer for the id exists.
  if (!ctx.has(capability)) return DegradationCause{cause::CapabilityDisabled{capability}};
  const ArtifactAnswer* a = ctx.answer(id);
  // An answer still pending counts the same as none. This also guards the reads of the answer
  // below against null.
  if (a == nullptr || a->kind == ArtifactAnswer::Kind::Pending) return DegradationCause{cause::RendererUnavailable{}};
  switch (a->kind) {
    case ArtifactAnswer::Kind::Failed: return a->cause;
    case ArtifactAnswer::Kind::Degraded:
      // Needs both the failure code and a language to name. Math passes no language, so for it the
      // same code falls through to the detail or to the general cause.
      if (a->failure == ArtifactFailure::UnknownLanguage && language) {
        return DegradationCause{cause::UnknownLanguage{*language}};
      }
      if (a->detail) return DegradationCause{cause::RendererFailed{*a->detail}};
      return DegradationCause{cause::RendererUnavailable{}};
    case ArtifactAnswer::Kind::Rendered:
      // A diagram answer carries two SVGs rather than one HTML string, so it cannot serve a caller
      // that wants HTML.
      if (a->rendered.kind == RenderedArtifact::Kind::Diagram) {
        return DegradationCause{cause::RendererFailed{RendererFailure{RendererFailure::Kind::WrongArtifactKind, {}}}};
      }
      // Returns a copy; the answers are shared and read-only, and another block may ask for the
      // same id.
      return a->rendered.html;
    // Already handled before the switch; the case is listed to keep the switch complete.
    case ArtifactAnswer::Kind::Pending: break;
  }
  return DegradationCause{cause::RendererUnavailable{}};
}

// ---- Transcoders --------------------------------------------------------------------------------

TranscodeOutcome transcode_bullet(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Bullet, children)) return std::move(*d);
  return with_runs(b, block_element("div", "ed-bullet"), b.construct.runs, list_row("list"), std::move(children), ctx);
}

TranscodeOutcome transcode_ordered(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Ordered, children)) return std::move(*d);
  // The row gets the digit width as a CSS custom property and the content gets the number. An item
  // numbered 7 with width 2 yields "--ed-ord-digits: 2" on the row and data-ord "7" on the
  // content.
  WrapperSpec spec = list_row("ordered");
  spec.attrs.emplace_back("style", "--ed-ord-digits: " + digit(b.construct.width));
  ExportNode content = block_element("div", "ed-ordered");
  content.set_attr("data-ord", digit(b.construct.number));
  return with_runs(b, std::move(content), b.construct.runs, spec, std::move(children), ctx);
}

TranscodeOutcome transcode_task(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Task, children)) return std::move(*d);
  // The state shows up twice, as a class word and as a spoken label: Now gives ed-task-now and the
  // label "Now". The task text follows as inline runs.
  ExportNode content = block_element("div", "ed-task ed-task-" + std::string(task_word(b.construct.state)));
  content.set_attr("role", "img");
  content.set_attr("aria-label", std::string(task_label(b.construct.state)));
  return with_runs(b, std::move(content), b.construct.runs, list_row("list"), std::move(children), ctx);
}

TranscodeOutcome transcode_quote(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Quote, children)) return std::move(*d);
  ExportNode content = block_element("blockquote", "ed-quote");
  // Depth is capped at 3: a quote at depth 2 keeps "2", one at depth 5 gets "3".
  content.set_attr("data-qd", digit(std::min<std::uint64_t>(b.construct.quote_depth, 3)));
  return with_runs(b, std::move(content), b.construct.runs, WrapperSpec{}, std::move(children), ctx);
}

TranscodeOutcome transcode_callout(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Callout, children)) return std::move(*d);
  // A callout is spread over several rows: this row holds the title and is marked as the head, and
  // the body is the child rows, which are tagged below with the same kind.
  const std::string kind(callout_kind_name(b.construct.callout_code));
  WrapperSpec spec;
  spec.attrs.emplace_back("data-callout", kind);
  spec.attrs.emplace_back("data-callout-label", b.construct.label);
  spec.attrs.emplace_back("data-callout-head", "");
  // Without a title the content stays empty; the label is still on the row in data-callout-label.
  if (!b.construct.title) spec.attrs.emplace_back("data-callout-untitled", "");
  // Any fold value other than 0 and 1 writes no fold attribute. The state is carried by the
  // attribute alone, since this spec is not foldable and the wrapper adds neither button nor
  // hidden list.
  if (b.construct.fold == 0) spec.attrs.emplace_back("data-callout-fold", "collapsed");
  if (b.construct.fold == 1) spec.attrs.emplace_back("data-callout-fold", "expanded");
  // The child rows are finished nodes by now, because the producer writes children first. They
  // have to be tagged before they are moved into the wrapper.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].kind != ExportNode::Kind::Element) continue;
    children[i].push_attr("data-callout", kind, false);
    // Of three body rows, the third gets the tail mark. If the last child is not an element it was
    // skipped above, and no row is marked as the tail.
    if (i + 1 == children.size()) children[i].push_attr("data-callout-tail", "", false);
  }
  ExportNode content = block_element("blockquote", "ed-quote");
  content.set_attr("data-qd", "1");
  // A named empty value lets the choice below bind by reference to either side, with no copy of
  // the title's runs.
  static const InlineRuns kNone;
  return with_runs(b, std::move(content), b.construct.title ? *b.construct.title : kNone, spec,
                   std::move(children), ctx);
}

TranscodeOutcome transcode_rule(const ExportBlock& b, Children children, const TranscodeContext&) {
  // Reads no construct field, so there is no payload that could disagree with the tag.
  return TranscodeOutcome::rendered(
      write_fold_wrapper(b, WrapperSpec{}, block_element("hr", "ed-rule"), std::move(children)));
}

TranscodeOutcome transcode_heading(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Heading, children)) return std::move(*d);
  // Level 0 becomes 1 and level 9 becomes 6, so the tag is a real HTML heading. The clamped number
  // is used for tag, class and data-h alike, which keeps them consistent.
  const unsigned level = std::clamp<unsigned>(b.construct.level, 1, 6);
  const std::string n = digit(level);
  WrapperSpec spec;
  spec.attrs.emplace_back("data-h", n);
  ExportNode content = block_element("h" + n, "ed-heading ed-h" + n);
  content.set_attr("id", b.construct.heading_id);
  return with_runs(b, std::move(content), b.construct.runs, spec, std::move(children), ctx);
}

TranscodeOutcome transcode_paragraph(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Paragraph, children)) return std::move(*d);
  return with_runs(b, block_element("p", "ed-paragraph"), b.construct.runs, WrapperSpec{}, std::move(children), ctx);
}

TranscodeOutcome transcode_code_block(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Code, children)) return std::move(*d);
  WrapperSpec spec;
  // The row carries data-lang in every case, empty when the block names no language.
  spec.attrs.emplace_back("data-lang", b.construct.language.value_or(""));
  const auto& lang = b.construct.language;
  // Without a language nothing is looked up. The plain form is then the intended one and counts as
  // rendered, even when the code capability is off.
  if (!lang) {
    return TranscodeOutcome::rendered(
        write_fold_wrapper(b, spec, plain_code(b.construct.source, std::nullopt), std::move(children)));
  }
  auto found = lookup_artifact(ctx, b.construct.artifact, ExportCapability::Code, lang);
  // Holding a string means the lookup succeeded, and it is already HTML, so it goes in as a raw
  // node.
  if (auto* html = std::get_if<std::string>(&found)) {
    ExportNode div = block_element("div", "ed-codeblock");
    div.push_child(ExportNode::raw(std::move(*html)));
    return TranscodeOutcome::rendered(write_fold_wrapper(b, spec, std::move(div), std::move(children)));
  }
  // The variant holds a cause whenever it does not hold a string, so the get here cannot throw.
  // The source is shown unhighlighted with its language kept.
  return degraded(write_fold_wrapper(b, spec, plain_code(b.construct.source, lang), std::move(children)),
                  std::get<DegradationCause>(std::move(found)));
}

TranscodeOutcome transcode_diagram(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Mermaid, children)) return std::move(*d);
  WrapperSpec spec;
  spec.attrs.emplace_back("data-lang", "mermaid");
  // The same order of checks as lookup_artifact, written out because that function refuses diagram
  // answers and returns one string, while a diagram needs two SVGs. An unknown-language failure
  // has no special case here.
  std::optional<DegradationCause> c;
  // May be null. It is read only after the null test in the chain, and past the fallback return it
  // is a rendered diagram.
  const ArtifactAnswer* a = ctx.answer(b.construct.artifact);
  if (!ctx.has(ExportCapability::Diagrams)) {
    c = cause::CapabilityDisabled{ExportCapability::Diagrams};
  } else if (a == nullptr || a->kind == ArtifactAnswer::Kind::Pending) {
    c = cause::RendererUnavailable{};
  } else if (a->kind == ArtifactAnswer::Kind::Failed) {
    c = a->cause;
  } else if (a->kind == ArtifactAnswer::Kind::Degraded) {
    if (a->detail) {
      c = cause::RendererFailed{*a->detail};
    } else {
      c = cause::RendererUnavailable{};
    }
  } else if (a->rendered.kind != RenderedArtifact::Kind::Diagram) {
    c = cause::RendererFailed{RendererFailure{RendererFailure::Kind::WrongArtifactKind, {}}};
  }
  if (c) {
    // The fallback shows the diagram's source as a code block labelled mermaid.
    return degraded(write_fold_wrapper(b, spec, plain_code(b.construct.source, std::string("mermaid")),
                                       std::move(children)),
                    std::move(*c));
  }
  ExportNode div = block_element("div", "ex-diagram");
  // Both variants go into the document; nothing here chooses between them.
  ExportNode light = classed("div", "ex-diagram-light");
  light.push_child(ExportNode::raw(a->rendered.light_svg));
  ExportNode dark = classed("div", "ex-diagram-dark");
  dark.push_child(ExportNode::raw(a->rendered.dark_svg));
  div.push_child(std::move(light));
  div.push_child(std::move(dark));
  return TranscodeOutcome::rendered(write_fold_wrapper(b, spec, std::move(div), std::move(children)));
}

TranscodeOutcome transcode_math(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Math, children)) return std::move(*d);
  // No language is passed, since the language cause belongs to code alone.
  auto found = lookup_artifact(ctx, b.construct.artifact, ExportCapability::Math, std::nullopt);
  if (auto* html = std::get_if<std::string>(&found)) {
    ExportNode div = block_element("div", "ed-math");
    div.push_child(ExportNode::raw(std::move(*html)));
    return TranscodeOutcome::rendered(write_fold_wrapper(b, WrapperSpec{}, std::move(div), std::move(children)));
  }
  ExportNode pre = block_element("pre", "ed-raw");
  // Puts the delimiters back, so the source x^2 is shown as $$x^2$$.
  pre.push_child(text_node("$$" + b.construct.source + "$$"));
  return degraded(write_fold_wrapper(b, WrapperSpec{}, std::move(pre), std::move(children)),
                  std::get<DegradationCause>(std::move(found)));
}

TranscodeOutcome transcode_table(const ExportBlock& b, Children children, const TranscodeContext& ctx) {
  if (auto d = disagreement(b, ConstructTag::Table, children)) return std::move(*d);
  std::vector<DegradationCause> causes;
  // Writes one cell and adds its causes to the shared list. Header cells come first, then the body
  // row by row, so causes keep reading order.
  auto cell = [&](std::string tag, const InlineRuns& runs, std::size_t column) {
    ExportNode node = ExportNode::element(std::move(tag));
    // The column index alone picks the alignment, so header and body cells of one column agree.
    const auto cls = align_class(b.construct.alignments, column);
    if (!cls.empty()) node.set_attr("class", std::string(cls));
    InlineHtml html = write_export_inline_runs(runs, ctx);
    node.append_children(std::move(html.nodes));
    for (auto& c : html.causes) causes.push_back(std::move(c));
    return node;
  };
  ExportNode head_row = ExportNode::element("tr");
  for (std::size_t i = 0; i < b.construct.header.size(); ++i) head_row.push_child(cell("th", b.construct.header[i], i));
  ExportNode thead = ExportNode::element("thead");
  thead.push_child(std::move(head_row));
  ExportNode tbody = ExportNode::element("tbody");
  for (const auto& body_row : b.construct.body) {
    ExportNode tr = ExportNode::element("tr");
    for (std::size_t i = 0; i < body_row.size(); ++i) tr.push_child(cell("td", body_row[i], i));
    tbody.push_child(std::move(tr));
  }
  ExportNode table = classed("table", "ex-table");
  table.push_child(std::move(thead));
  table.push_child(std::move(tbody));
  ExportNode div = block_element("div", "ed-raw ed-table");
  div.push_child(std::move(table));
  // One cause in any cell marks the whole table degraded, though the full table is still shown.
  return TranscodeOutcome::with_causes(write_fold_wrapper(b, WrapperSpec{}, std::move(div), std::move(children)),
                                       std::move(causes));
}

TranscodeOutcome transcode_frontmatter(const ExportBlock& b, Children children, const TranscodeContext&) {
  if (auto d = disagreement(b, ConstructTag::FrontMatter, children)) return std::move(*d);
  ExportNode div = block_element("div", "ed-frontmatter");
  const std::string& raw = b.construct.source;
  // The opening fence is copied from the source's first line; with an empty source only the
  // closing fence below is certain.
  if (!raw.empty()) {
    std::string_view first(raw);
    first = first.substr(0, first.find('\n'));
    // Drops the carriage return of a CRLF line end: "---\r\n" gives "---". A return that is the
    // source's very last byte ends no CRLF pair and is kept.
    if (!first.empty() && first.back() == '\r' && first.size() < raw.size()) first.remove_suffix(1);
    div.push_child(text_span("ed-fm-fence", std::string(first)));
  }
  for (const auto& row : b.construct.rows) {
    // A line that is not a key and value pair is shown as it stands, in one span.
    if (!row.pair) {
      div.push_child(text_span("ed-fm-row ed-fm-plain", row.value));
      continue;
    }
    ExportNode span = classed("span", "ed-fm-row");
    // The colon is added here: the key "title" is shown as "title:".
    span.push_child(text_span("ed-fm-key", row.key + ":"));
    span.push_child(text_span("ed-fm-val", row.value));
    div.push_child(std::move(span));
  }
  div.push_child(text_span("ed-fm-fence", "---"));
  return TranscodeOutcome::rendered(write_fold_wrapper(b, WrapperSpec{}, std::move(div), std::move(children)));
}

TranscodeOutcome transcode_image(const ExportBlock& b, Children children, const TranscodeContext&) {
  if (auto d = disagreement(b, ConstructTag::Image, children)) return std::move(*d);
  WrapperSpec spec;
  spec.classes.emplace_back("ed-image-row");
  ExportNode figure = classed("figure", "ed-image");
  const auto& c = b.construct;
  // The picture is written only if no cause was set and the asset is present and loaded. A cause
  // wins even over a loaded asset.
  if (!c.cause && c.asset && c.asset->kind == ExportAsset::Kind::Loaded) {
    ExportNode img = ExportNode::void_element_of("img");
    img.push_attr("class", "ed-image-img", false);
    // The image is embedded in the document itself: for image/png the address starts
    // "data:image/png;base64,". The encoded bytes are appended to the same string, which avoids a
    // second large buffer.
    std::string src = "data:" + c.asset->mime + ";base64,";
    append_base64(src, c.asset->bytes);
    img.push_attr("src", std::move(src), true);
    img.push_attr("alt", c.alt, false);
    img.push_attr("loading", "lazy", false);
    // A height counts only together with a width; a height alone writes no attribute.
    if (c.size.width) {
      img.push_attr("width", digit(*c.size.width), false);
      if (c.size.height) img.push_attr("height", digit(*c.size.height), false);
    }
    figure.push_child(std::move(img));
    ExportNode caption = classed("figcaption", "ed-image-alt");
    caption.push_child(text_node(c.alt));
    figure.push_child(std::move(caption));
    return TranscodeOutcome::rendered(write_fold_wrapper(b, spec, std::move(figure), std::move(children)));
  }
  // The collection decides every cause; an image it left without one is shown as missing.
  DegradationCause why = c.cause ? *c.cause : DegradationCause{cause::AssetMissing{}};
  // The fallback names the image's target and explains the reason. The note is written before the
  // cause is moved into the outcome.
  figure.push_child(text_span("ed-image-missing", c.target));
  figure.push_child(write_degradation_note(why));
  return degraded(write_fold_wrapper(b, spec, std::move(figure), std::move(children)), std::move(why));
}

TranscodeOutcome transcode_audio(const ExportBlock& b, Children children, const TranscodeContext&) {
  if (auto d = disagreement(b, ConstructTag::Audio, children)) return std::move(*d);
  WrapperSpec spec;
  spec.classes.emplace_back("ed-audio-row");
  ExportNode figure = classed("figure", "ed-audio");
  ExportNode caption = ExportNode::element("figcaption");
  caption.set_attr("class", "ed-audio-path");
  caption.push_child(text_node(b.construct.target));
  // The cause alone decides. Unlike the image transcoder, this one encodes no bytes and uses the
  // address already stored in the block.
  if (!b.construct.cause) {
    ExportNode audio = ExportNode::element("audio");
    audio.push_attr("class", "ed-audio-player", false);
    audio.push_attr("controls", "", false);
    audio.push_attr("preload", "metadata", false);
    audio.push_attr("src", b.construct.url, true);
    figure.push_child(std::move(audio));
    figure.push_child(std::move(caption));
    return TranscodeOutcome::rendered(write_fold_wrapper(b, spec, std::move(figure), std::move(children)));
  }
  // Without a player the path comes first and the note explains it. The cause is copied below
  // because the block is const.
  figure.push_child(std::move(caption));
  figure.push_child(write_degradation_note(*b.construct.cause));
  return degraded(write_fold_wrapper(b, spec, std::move(figure), std::move(children)), *b.construct.cause);
}

TranscodeOutcome transcode_embed(const ExportBlock& b, Children children, const TranscodeContext&) {
  if (auto d = disagreement(b, ConstructTag::Transclusion, children)) return std::move(*d);
  WrapperSpec spec;
  spec.classes.emplace_back("ex-embed-row");
  std::string label = b.construct.target;
  // Target Plan with anchor Week is shown as "Plan#Week"; the same label serves the text, the
  // data-target attribute and the causes.
  if (b.construct.anchor) label += "#" + *b.construct.anchor;
  ExportNode div = block_element("div", "ex-embed");
  if (b.construct.transclusion == TransclusionState::Inlined) {
    // The embedded note's rows arrive as the children, so the content itself needs only the line
    // naming their source.
    div.push_child(text_span("ex-embed-source", "Embedded from " + label));
    return TranscodeOutcome::rendered(write_fold_wrapper(b, spec, std::move(div), std::move(children)));
  }
  DegradationCause why;
  if (b.construct.transclusion == TransclusionState::NestedInert) {
    why = cause::NestedTransclusion{label};
  } else if (b.construct.transclusion == TransclusionState::Disabled) {
    why = cause::CapabilityDisabled{ExportCapability::Transclusions};
  } else {
    // Any other state is passed on inside the cause, so the note can tell the reasons apart.
    why = cause::TransclusionUnresolved{label, b.construct.transclusion};
  }
  // Styled like a wiki link but written as a span without an href, so there is nothing to follow.
  ExportNode inert = classed("span", "ed-wikilink ex-inert");
  inert.set_attr("data-target", label);
  inert.set_attr("data-inert", "embed");
  inert.push_child(text_node(label));
  div.push_child(std::move(inert));
  div.push_child(write_degradation_note(why));
  return degraded(write_fold_wrapper(b, spec, std::move(div), std::move(children)), std::move(why));
}

TranscodeOutcome transcode_raw(const ExportBlock& b, Children children, const TranscodeContext&) {
  if (auto d = disagreement(b, ConstructTag::Raw, children)) return std::move(*d);
  ExportNode pre = block_element("pre", "ed-raw");
  // The source may hold bytes that are not UTF-8; they are converted here so the document text
  // stays valid.
  pre.push_child(text_node(json::to_valid_utf8(b.construct.source)));
  return TranscodeOutcome::rendered(write_fold_wrapper(b, WrapperSpec{}, std::move(pre), std::move(children)));
}

const TranscoderTable& transcoder_table() {
  // Built once, on first use. A new construct needs an entry here, because the producer picks the
  // transcoder by tag and calls it without a fallback.
  static const TranscoderTable kTable{{
      {ConstructTag::Bullet, &transcode_bullet},
      {ConstructTag::Ordered, &transcode_ordered},
      {ConstructTag::Task, &transcode_task},
      {ConstructTag::Quote, &transcode_quote},
      {ConstructTag::Callout, &transcode_callout},
      {ConstructTag::Rule, &transcode_rule},
      {ConstructTag::Heading, &transcode_heading},
      {ConstructTag::Paragraph, &transcode_paragraph},
      {ConstructTag::Code, &transcode_code_block},
      {ConstructTag::Mermaid, &transcode_diagram},
      {ConstructTag::Math, &transcode_math},
      {ConstructTag::Table, &transcode_table},
      {ConstructTag::FrontMatter, &transcode_frontmatter},
      {ConstructTag::Image, &transcode_image},
      {ConstructTag::Audio, &transcode_audio},
      {ConstructTag::Transclusion, &transcode_embed},
      {ConstructTag::Raw, &transcode_raw},
  }};
  return kTable;
}

// ---- Producer -----------------------------------------------------------------------------------

std::vector<ExportNode> produce_export_blocks(const std::vector<ExportBlock>& blocks, const TranscoderTable& table,
                                              const TranscodeContext& ctx, CensusRecorder& recorder) {
  // One list of siblings being worked through: next is the block not yet written, and rows holds
  // the finished rows before it. The frames on the stack take the place of recursive calls.
  struct Frame {
    const std::vector<ExportBlock>* blocks;
    std::size_t next = 0;
    std::vector<ExportNode> rows;
  };
  auto finish = [&](Frame& frame, std::vector<ExportNode> child_rows) {
    // The index moves on only here. While a block's children are walked, its parent frame
    // therefore still points at that block, and the finished child rows find their owner.
    const ExportBlock& block = (*frame.blocks)[frame.next++];
    Transcoder fn = nullptr;
    for (const auto& [tag, t] : table) {
      if (tag == block.construct.tag) {
        fn = t;
        break;
      }
    }
    TranscodeOutcome out = fn(block, std::move(child_rows), ctx);
    BlockOutcome outcome = BlockOutcome::Rendered;
    if (out.kind == TranscodeOutcome::Kind::Degraded) outcome = BlockOutcome::Degraded;
    if (out.kind == TranscodeOutcome::Kind::Dropped) outcome = BlockOutcome::Dropped;
    // A dropped block adds no row, and its children's rows go with it, since they were already
    // handed to the transcoder. It is still recorded below.
    if (out.kind != TranscodeOutcome::Kind::Dropped) frame.rows.push_back(std::move(out.node));
    record_block_outcome(recorder, block, outcome, std::move(out.causes));
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&blocks, 0, {}});
  stack.back().rows.reserve(blocks.size());
  while (true) {
    Frame& top = stack.back();
    // This list is done. At the bottom of the stack that ends the walk, at once for an empty
    // document; otherwise the rows belong to the block the frame below points at.
    if (top.next == top.blocks->size()) {
      if (stack.size() == 1) return std::move(top.rows);
      // The rows must be taken out before the pop destroys their frame.
      std::vector<ExportNode> rows = std::move(top.rows);
      stack.pop_back();
      finish(stack.back(), std::move(rows));
      continue;
    }
    const ExportBlock& block = (*top.blocks)[top.next];
    if (block.children.empty()) {
      finish(top, {});
    } else {
      // Descend first: for A with children B and C the blocks finish in the order B, C, A. The
      // push may move the frames in memory, so the loop fetches the top again before using it.
      stack.push_back(Frame{&block.children, 0, {}});
    }
  }
}

void mark_bullet_depth(std::vector<ExportNode>& rows) {
  // (node, depth of the list it sits in)
  std::vector<std::pair<ExportNode*, std::size_t>> stack;
  // Pushed in reverse so that rows are popped in document order. The stored pointers stay good
  // because the walk adds attributes but never adds or removes nodes.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) stack.emplace_back(&*it, 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // A fragment is no list level of its own, so its children keep its depth.
    if (node->kind == ExportNode::Kind::Fragment) {
      for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.emplace_back(&*it, depth);
      continue;
    }
    if (node->kind != ExportNode::Kind::Element || node->tag != "li") continue;
    // Top rows get "0", their children "1", grandchildren "0" again.
    node->push_attr("data-bullet-mark", depth % 2 == 0 ? "0" : "1", false);
    // An embed row at depth 1 is itself marked "1", but the rows below it start at depth 0 and get
    // "0", as they would at the top of a document.
    const std::size_t inner = has_class_word(*node, "ex-embed-row") ? 0 : depth + 1;
    for (auto& child : node->children) {
      // Follows only the ul directly under the row, the one the wrapper made; lists deeper inside
      // the content are left alone.
      if (child.kind != ExportNode::Kind::Element || child.tag != "ul") continue;
      for (auto it = child.children.rbegin(); it != child.children.rend(); ++it) stack.emplace_back(&*it, inner);
    }
  }
}

}  // namespace tovel::exports
