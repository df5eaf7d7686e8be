// Inline runs as HTML: marked text, code, tags, footnote references, inline
// maths from the front end's answers, and links. Links to other notes stay as
// inert text that keeps its target; a link with a refused scheme loses its
// href altogether.

#include <string>
#include <variant>

#include "features/export/producer.hpp"

namespace tovel::exports {
namespace {

ExportNode classed(std::string tag, std::string cls) {
  ExportNode node = ExportNode::element(std::move(tag));
  node.set_attr("class", std::move(cls));
  return node;
}

// Declared early because the writers recurse: write_runs calls write_run, which calls
// write_marked_runs for nested runs, which comes back here.
void write_runs(const InlineRuns& runs, const TranscodeContext& ctx, InlineHtml& out);

// Nested runs first, their causes before the run's own.
ExportNode write_marked_runs(const InlineRuns& runs, ExportNode wrapper, const TranscodeContext& ctx,
                             std::vector<DegradationCause>& causes) {
  InlineHtml inner;
  write_runs(runs, ctx, inner);
  wrapper.append_children(std::move(inner.nodes));
  for (auto& c : inner.causes) causes.push_back(std::move(c));
  return wrapper;
}

// Only live links come through here; inert ones are spans that carry data attributes and no href.
void set_href(ExportNode& node, std::string href) { node.push_attr("href", std::move(href), true); }

// Builds the node only; the caller records the cause. The reader sees the run's text, while the
// target and the reason stay in attributes.
ExportNode write_inert_wikilink(const ExportInline& run, std::string target, std::string inert) {
  ExportNode node = classed("span", "ed-wikilink ex-inert");
  node.set_attr("data-target", std::move(target));
  node.set_attr("data-inert", std::move(inert));
  node.push_child(text_node(run.text));
  return node;
}

// Returns exactly one node per run and appends to causes whatever had to be shown in a reduced
// form.
ExportNode write_run(const ExportInline& run, const TranscodeContext& ctx, std::vector<DegradationCause>& causes) {
  using K = ExportInline::Kind;
  switch (run.kind) {
    case K::Text: return text_node(run.text);
    case K::Strong: return write_marked_runs(run.children, classed("strong", "ed-strong"), ctx, causes);
    case K::Em: return write_marked_runs(run.children, classed("em", "ed-em"), ctx, causes);
    case K::Strike: return write_marked_runs(run.children, classed("s", "ed-strike"), ctx, causes);
    case K::Highlight: return write_marked_runs(run.children, classed("mark", "ed-highlight"), ctx, causes);
    case K::Code: {
      ExportNode node = classed("code", "ed-code");
      node.push_child(text_node(run.text));
      return node;
    }
    case K::Tag: {
      ExportNode node = classed("span", "ed-tag");
      node.push_child(text_node("#" + run.text));
      return node;
    }
    case K::FootnoteRef: {
      ExportNode node = classed("span", "ed-footnoteref");
      // With the prefix "n" and the label "2" the id is "n-fnref-2" and the visible text "[^2]".
      node.set_attr("id", ctx.id_prefix + "-fnref-" + run.text);
      node.set_attr("data-footnote-defined", run.defined ? "true" : "false");
      node.push_child(text_node("[^" + run.text + "]"));
      return node;
    }
    case K::InlineMath: {
      // The lookup yields either finished HTML or the cause for its absence, never both.
      auto found = lookup_artifact(ctx, run.artifact, ExportCapability::Math, std::nullopt);
      if (auto* html = std::get_if<std::string>(&found)) {
        ExportNode node = classed("span", "ed-inlinemath");
        // Inserted as markup; a text node would show the tags as characters.
        node.push_child(ExportNode::raw(std::move(*html)));
        return node;
      }
      // The fallback shows the TeX source between dollar signs as code, so x^2 reads $x^2$.
      causes.push_back(std::move(std::get<DegradationCause>(found)));
      ExportNode node = classed("code", "ed-code");
      node.push_child(text_node("$" + run.text + "$"));
      return node;
    }
    case K::Link: {
      switch (run.link_kind) {
        case LinkTargetKind::External:
        case LinkTargetKind::InDocument: {
          ExportNode node = classed("a", "ed-link");
          set_href(node, run.href);
          // Links within the document get no rel.
          if (run.link_kind == LinkTargetKind::External) node.set_attr("rel", "noopener noreferrer");
          return write_marked_runs(run.children, std::move(node), ctx, causes);
        }
        // Both kinds record a CrossNoteLink cause; only data-inert tells a known note from an
        // unresolved target.
        case LinkTargetKind::Note:
        case LinkTargetKind::Unknown: {
          ExportNode node = classed("span", "ed-link ex-inert");
          node.set_attr("data-href", run.href);
          node.set_attr("data-inert", run.link_kind == LinkTargetKind::Note ? "cross-note" : "unresolved-target");
          node = write_marked_runs(run.children, std::move(node), ctx, causes);
          // Added after the children are written, which keeps nested causes ahead of the link's
          // own.
          causes.emplace_back(cause::CrossNoteLink{run.href});
          return node;
        }
        // Unlike the case above, the target is not kept in data-href; only its scheme is reported,
        // through the cause.
        case LinkTargetKind::UnsafeScheme: {
          ExportNode node = classed("span", "ed-link ex-inert");
          node.set_attr("data-inert", "unsafe-scheme");
          node = write_marked_runs(run.children, std::move(node), ctx, causes);
          causes.emplace_back(cause::UnsafeScheme{unsafe_link_scheme(run.href)});
          return node;
        }
      }
      // An empty fragment for a value outside the enum, so the run still yields a node.
      return ExportNode::fragment();
    }
    case K::Wikilink: {
      switch (run.wikilink.kind) {
        case WikilinkTarget::Kind::InNote: {
          ExportNode node = classed("a", "ed-wikilink");
          // A target value of "intro" becomes the href "#intro".
          set_href(node, "#" + run.wikilink.value);
          node.push_child(text_node(run.text));
          return node;
        }
        case WikilinkTarget::Kind::OtherNote:
          causes.emplace_back(cause::CrossNoteLink{run.wikilink.value});
          return write_inert_wikilink(run, run.wikilink.value, "cross-note");
        // An unresolved link takes its target from run.href, whereas the two resolved kinds use
        // wikilink.value.
        case WikilinkTarget::Kind::Unresolved:
          causes.emplace_back(cause::CrossNoteLink{run.href});
          return write_inert_wikilink(run, run.href, "unresolved-target");
      }
      return ExportNode::fragment();
    }
  }
  return ExportNode::fragment();
}

// Appends to out without clearing it, and passes the same cause list to each run, so causes follow
// document order.
void write_runs(const InlineRuns& runs, const TranscodeContext& ctx, InlineHtml& out) {
  out.nodes.reserve(out.nodes.size() + runs.size());
  for (const auto& run : runs) out.nodes.push_back(write_run(run, ctx, out.causes));
}

}  // namespace

InlineHtml write_export_inline_runs(const InlineRuns& runs, const TranscodeContext& ctx) {
  InlineHtml out;
  write_runs(runs, ctx, out);
  return out;
}

// Gives the text before the first colon with ASCII capitals lowered: "DATA:text/html" becomes
// "data". Without a colon the whole href comes back unchanged, capitals included, and a leading
// colon gives an empty string.
std::string unsafe_link_scheme(std::string_view href) {
  const auto colon = href.find(':');
  if (colon == std::string_view::npos) return std::string(href);
  std::string scheme(href.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace tovel::exports
