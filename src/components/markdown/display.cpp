/*
 * Cuts a block's text into consecutive display runs: leading marker, inline content, task fields,
 * anchor. Each cut is made on views of the same text and the pieces are emitted in text order, so
 * none may be dropped or reordered if the runs are to join back into the text.
 */
#include "components/markdown/display.hpp"

#include "components/markdown/callout.hpp"
#include "components/markdown/lines.hpp"
#include "components/markdown/task_meta.hpp"

namespace tovel::markdown {

namespace {

std::size_t prefix_length(BlockKind kind, std::string_view text) {
  switch (kind) {
    case BlockKind::Bullet:
    case BlockKind::Ordered:
    case BlockKind::Task:
      // The heading marker is its hashes plus one following byte, so "## Plan" gives 2 + 1 = 3.
      if (const auto level = atx_heading_level(text)) return *level + 1u;
      if (const auto q = quote_marker(text)) return q->second;
      return 0;
    case BlockKind::Quote:
      if (const auto c = parse_callout(text)) return c->header_length;
      return 0;
    default:
      return 0;
  }
}

InlineRun syntax_run(std::string_view text) { return InlineRun{std::string(text), {}, true, true, false}; }

}  // namespace

std::vector<InlineRun> block_display_runs(BlockKind kind, std::string_view text) {
  std::vector<InlineRun> runs;
  const std::size_t plen = prefix_length(kind, text);
  if (plen > 0) runs.push_back(syntax_run(text.substr(0, plen)));
  const auto [content, anchor] = split_block_anchor(text.substr(plen));
  std::string_view inline_part = content;
  std::string_view tail;
  if (kind == BlockKind::Task) {
    // The start is an offset into the whole text, while content begins at plen, hence the
    // subtraction. A start outside content is ignored and the line is then treated as having no
    // fields.
    if (const auto meta = task_meta::read(text); meta && meta->start >= plen && meta->start <= plen + content.size()) {
      inline_part = content.substr(0, meta->start - plen);
      tail = content.substr(meta->start - plen);
    }
  }
  // Math is looked for in inline_part alone, so a dollar sign in the task fields cannot pair with
  // one before them.
  build_inline_runs(inline_part, plen, {}, inline_math_ranges(inline_part), runs);
  if (!tail.empty()) runs.push_back(InlineRun{std::string(tail), {Mark::simple(MarkKind::TaskFields)}, false, false, false});
  if (anchor) runs.push_back(syntax_run(*anchor));
  return runs;
}

}  // namespace tovel::markdown
