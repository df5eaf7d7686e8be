// Inline runs of an export: the document model's flat runs as a tree, with links, wikilinks,
// footnote references and inline maths classified.
#include <array>

#include "components/dates/civil_date.hpp"
#include "components/markdown/display.hpp"
#include "features/export/collect.hpp"

namespace tovel::exports {

namespace {

using markdown::Mark;
using markdown::MarkKind;

// Decides whether a mark left open by one run continues in the next. Kinds that carry data must
// match in that data too, so two adjacent links with different hrefs become two Link nodes, while
// two adjacent Strong runs share one.
bool same_mark(const Mark& a, const Mark& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case MarkKind::Link: return a.href == b.href;
    case MarkKind::Tag: return a.name == b.name;
    case MarkKind::Wikilink: return a.target == b.target && a.anchor == b.anchor && a.embed == b.embed;
    default: return true;
  }
}

// A mark whose end has not been reached yet, with the finished runs collected inside it so far.
// The stack in collect_export_inlines holds these from outermost to innermost.
struct OpenMark {
  Mark mark;
  InlineRuns nested;
};

// Joins only the Text runs at the top level of `nested`. Text held in a child such as Strong is
// not descended into, unlike in flatten_inline_text.
std::string direct_text(const InlineRuns& nested) {
  std::string text;
  for (const auto& run : nested) {
    if (run.kind == ExportInline::Kind::Text) text += run.text;
  }
  return text;
}

ExportInline nested_run(ExportInline::Kind kind, InlineRuns nested) {
  ExportInline run;
  run.kind = kind;
  run.children = std::move(nested);
  return run;
}

// Turns a finished mark into its export node. Strong, Em, Strike, Highlight and Link keep their
// nested runs as children; the other kinds are leaves that carry a plain string, so formatting
// inside them is not kept.
ExportInline close_mark(OpenMark open, CollectContext& ctx) {
  const Mark& mark = open.mark;
  ExportInline run;
  switch (mark.kind) {
    case MarkKind::Strong: return nested_run(ExportInline::Kind::Strong, std::move(open.nested));
    case MarkKind::Em: return nested_run(ExportInline::Kind::Em, std::move(open.nested));
    case MarkKind::Strike: return nested_run(ExportInline::Kind::Strike, std::move(open.nested));
    case MarkKind::Highlight: return nested_run(ExportInline::Kind::Highlight, std::move(open.nested));
    case MarkKind::Code:
      run.kind = ExportInline::Kind::Code;
      run.text = direct_text(open.nested);
      return run;
    case MarkKind::Link:
      run = nested_run(ExportInline::Kind::Link, std::move(open.nested));
      run.href = mark.href;
      run.link_kind = classify_link(mark.href, ctx.pages);
      return run;
    case MarkKind::Wikilink:
      run.kind = ExportInline::Kind::Wikilink;
      run.text = wikilink_display_text(direct_text(open.nested), mark.target, mark.anchor);
      run.href = mark.target;
      run.anchor = mark.anchor;
      run.wikilink = wikilink_target(mark.target, mark.anchor, ctx.snapshot.rel_path, ctx.pages);
      return run;
    case MarkKind::Tag:
      run.kind = ExportInline::Kind::Tag;
      run.text = mark.name;
      return run;
    case MarkKind::InlineMath:
      run.kind = ExportInline::Kind::InlineMath;
      run.text = direct_text(open.nested);
      // Taken once for each inline maths mark, in the order the marks close. A second call for the
      // same mark, or a skipped one, would change which call belongs to which formula.
      run.artifact = ctx.take_artifact();
      return run;
    case MarkKind::FootnoteRef:
      run.kind = ExportInline::Kind::FootnoteRef;
      run.text = direct_text(open.nested);
      run.defined = ctx.footnote_labels.contains(run.text);
      return run;
    // Task fields have no node of their own and become ordinary text.
    case MarkKind::TaskFields: return ExportInline::plain(direct_text(open.nested));
  }
  return ExportInline::plain(direct_text(open.nested));
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Last path component without a trailing ".md": "notes/plan.md" gives "plan". Both slash styles
// separate, and the suffix match is case-sensitive.
std::string short_name(std::string_view target) {
  const std::size_t sep = target.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? target : target.substr(sep + 1);
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",   "May",      "June",
                                                   "July",    "August",   "September", "October", "November", "December"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

ExportInline ExportInline::plain(std::string text) {
  ExportInline run;
  run.kind = Kind::Text;
  run.text = std::move(text);
  return run;
}

// Rebuilds nesting from the mark list on each run by keeping a stack of open marks. Runs "a"
// [Strong], "b" [Strong, Em], "c" [] give Strong{a, Em{b}} followed by c. Marks must be listed
// outermost first, since the stack is compared with them position by position.
InlineRuns collect_export_inlines(const std::vector<markdown::InlineRun>& runs, CollectContext& ctx) {
  InlineRuns out;
  std::vector<OpenMark> stack;
  // Pops before choosing where the node goes, so that `stack.back()` is by then the parent mark,
  // or `out` when none is left.
  auto close_top = [&] {
    ExportInline closed = close_mark(std::move(stack.back()), ctx);
    stack.pop_back();
    (stack.empty() ? out : stack.back().nested).push_back(std::move(closed));
  };
  for (const auto& run : runs) {
    // Syntax runs are skipped before their marks are compared, so they neither add text nor close
    // or open a mark.
    if (run.syntax) continue;
    std::size_t common = 0;
    // Counts the leading marks that stay open. The first mismatch ends the count, so every mark
    // inside a changed one is closed as well, even if the new run repeats it.
    while (common < stack.size() && common < run.marks.size() && same_mark(stack[common].mark, run.marks[common])) {
      ++common;
    }
    while (stack.size() > common) close_top();
    for (std::size_t i = common; i < run.marks.size(); ++i) stack.push_back(OpenMark{run.marks[i], {}});
    // The marks above are opened even when the text is empty, so a mark without text still yields
    // a node.
    if (!run.text.empty()) (stack.empty() ? out : stack.back().nested).push_back(ExportInline::plain(run.text));
  }
  while (!stack.empty()) close_top();
  return out;
}

InlineRuns block_inline_nodes(const markdown::Block& block, CollectContext& ctx) {
  return collect_export_inlines(markdown::block_display_runs(block.kind, block.text), ctx);
}

// Plain text of a run tree. Containers contribute their children; every other kind contributes its
// own `text`, which for a wikilink is the display text chosen in close_mark.
std::string flatten_inline_text(const InlineRuns& runs) {
  std::string out;
  for (const auto& run : runs) {
    switch (run.kind) {
      case ExportInline::Kind::Strong:
      case ExportInline::Kind::Em:
      case ExportInline::Kind::Strike:
      case ExportInline::Kind::Highlight:
      case ExportInline::Kind::Link: out += flatten_inline_text(run.children); break;
      default: out += run.text;
    }
  }
  return out;
}

// Tests run in order: a leading "#", then a scheme, then a page lookup. "MAILTO:x" is lowered and
// becomes External, and any other well-formed scheme is UnsafeScheme. "notes/a:b" has a slash
// before the colon, so it is no scheme and goes to the lookup.
LinkTargetKind classify_link(std::string_view href, const derived::LinkResolver& pages) {
  if (href.starts_with('#')) return LinkTargetKind::InDocument;
  const std::size_t colon = href.find(':');
  // Requiring `colon > 0` also guarantees that `scheme[0]` exists below.
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = href.substr(0, colon);
    const bool letter = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    bool valid = letter;
    for (const char c : scheme) valid = valid && is_scheme_char(c);
    if (valid) {
      const std::string lower = ascii_lower(scheme);
      return lower == "http" || lower == "https" || lower == "mailto" ? LinkTargetKind::External
                                                                      : LinkTargetKind::UnsafeScheme;
    }
  }
  return pages.pick(markdown::normalize_page(href)) != nullptr ? LinkTargetKind::Note : LinkTargetKind::Unknown;
}

std::string wikilink_display_text(std::string_view text, std::string_view target,
                                  const std::optional<std::string>& anchor) {
  const std::string name = short_name(target);
  // Text equal to the target or its short name counts as no custom text. For target
  // "notes/plan.md", the text "My plan" is kept, while "notes/plan.md" is shown as "plan", or as
  // "plan" with a pilcrow when there is an anchor.
  if (!text.empty() && text != target && text != name) return std::string(text);
  if (anchor) return name + "\u00B6";
  // The month range is checked because it indexes kMonths: month 5 reads entry 4, "May". A link
  // with an anchor has already returned, so it never shows a date.
  if (auto date = dates::journal_date_of_path(target); date && date->month >= 1 && date->month <= 12) {
    return std::to_string(date->day) + " " + std::string(kMonths[date->month - 1]) + " " + std::to_string(date->year);
  }
  return target.empty() ? std::string(text) : name;
}

WikilinkTarget wikilink_target(std::string_view target, const std::optional<std::string>& anchor,
                               std::string_view note_rel_path, const derived::LinkResolver& pages) {
  const std::string key = markdown::normalize_page(target);
  // An anchor with an empty target, or with this note's own path, stays inside the document. This
  // comes before the lookup, which would otherwise report the note itself as OtherNote.
  if (anchor && (key.empty() || key == markdown::normalize_page(note_rel_path))) {
    return WikilinkTarget{WikilinkTarget::Kind::InNote, *anchor};
  }
  if (const PageRow* page = pages.pick(key)) return WikilinkTarget{WikilinkTarget::Kind::OtherNote, page->rel_path};
  return WikilinkTarget{WikilinkTarget::Kind::Unresolved, {}};
}

// Reads the label from a definition line: "  [^a1]: text" gives "a1". The colon must directly
// follow the first closing bracket, and an empty label gives nullopt.
std::optional<std::string> footnote_label_of_line(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  line.remove_prefix(start);
  if (line.size() < 2 || !line.starts_with("[^")) return std::nullopt;
  const std::size_t close = line.find(']', 2);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') return std::nullopt;
  if (close == 2) return std::nullopt;
  return std::string(line.substr(2, close - 2));
}

std::set<std::string> footnote_labels_of(std::string_view text) {
  std::set<std::string> labels;
  std::size_t start = 0;
  // `<=` lets the last pass see the empty line after a final newline; `start` then becomes size +
  // 1 and the loop ends. Repeated labels collapse in the set.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto label = footnote_label_of_line(text.substr(start, end - start))) labels.insert(std::move(*label));
    start = end + 1;
  }
  return labels;
}

}  // namespace tovel::exports
