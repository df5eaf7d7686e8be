/*
 * Builds the rows of one page from its path and text. The text is parsed once and its blocks are
 * walked in order, so a row's index in the result equals its block's index in the document. Each
 * block's anchor, task columns and links are taken from the block's own text, which is then moved
 * into the row.
 */
#include "features/derived/page_rows.hpp"

#include <variant>

#include "components/dates/civil_date.hpp"
#include "components/markdown/embed.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/task_meta.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel::derived {
namespace {

namespace md = markdown;

// Only prose carries links: a rule, code, a table, front matter or a raw block never does.
bool carries_links(md::LayoutKind kind) {
  switch (kind) {
    case md::LayoutKind::Bullet:
    case md::LayoutKind::Ordered:
    case md::LayoutKind::Task:
    case md::LayoutKind::Quote:
    case md::LayoutKind::Heading:
    case md::LayoutKind::Paragraph: return true;
    default: return false;
  }
}

// A missing field and a field whose value is not a date both give an empty column.
std::optional<std::string> date_column(const md::TaskField* field) {
  if (field == nullptr) return std::nullopt;
  const auto* date = std::get_if<dates::CivilDate>(&field->value);
  if (date == nullptr) return std::nullopt;
  return dates::format_iso_date(*date);
}

}  // namespace

// Nothing is merged: two links to one page give two rows, and a run with several marks can give
// several. The target is normalised for matching, while the third value keeps the run's text or
// the tag's name as written.
std::vector<LinkRow> block_link_rows(std::string_view text) {
  std::vector<LinkRow> rows;
  for (const auto& run : md::parse_inline_runs(text)) {
    for (const auto& mark : run.marks) {
      if (mark.kind == md::MarkKind::Wikilink) {
        if (mark.target.empty()) continue;  // names only a heading or an anchor of this page
        std::string target = md::normalize_page(mark.target);
        // An embedded image, recording or transcript is shown, not linked.
        if (mark.embed && md::is_media_embed_target(target)) continue;
        rows.push_back({std::move(target), "wikilink", run.text, mark.anchor});
      } else if (mark.kind == md::MarkKind::Tag) {
        rows.push_back({md::normalize_page(mark.name), "tag", mark.name, std::nullopt});
      }
    }
  }
  return rows;
}

TaskColumns task_columns(std::string_view text) {
  TaskColumns out;
  const auto meta = md::task_meta::read(text);
  if (!meta) return out;
  out.scheduled = date_column(meta->first(md::TaskFieldKind::Scheduled));
  out.due = date_column(meta->first(md::TaskFieldKind::Due));
  out.done = date_column(meta->first(md::TaskFieldKind::Done));
  out.cancelled = date_column(meta->first(md::TaskFieldKind::Cancelled));
  // The offsets count from the start of this same text. Offsets 12 to 17 in 20 bytes copy 5 bytes;
  // an end of 25 leaves the rule empty. Without the check, substr could throw on a start past the
  // end, or a reversed range could wrap to a huge length.
  if (const auto* rule = meta->first(md::TaskFieldKind::Rule);
      rule != nullptr && rule->value_end >= rule->value_start && rule->value_end <= text.size()) {
    out.rule = std::string(text.substr(rule->value_start, rule->value_end - rule->value_start));
  }
  if (const auto* estimate = meta->first(md::TaskFieldKind::Estimate)) {
    if (const auto* minutes = std::get_if<std::uint32_t>(&estimate->value)) out.estimate_min = *minutes;
  }
  return out;
}

PageRows page_rows(std::string_view rel_path, std::string_view text) {
  PageRows page;
  page.rel_path = std::string(rel_path);
  page.title = note_title_of(rel_path);
  page.content_hash = md::content_hash(text);
  md::Document doc = md::parse_document(text);
  page.blocks.reserve(doc.blocks.size());
  for (std::size_t seq = 0; seq < doc.blocks.size(); ++seq) {
    md::Block& block = doc.blocks[seq].block;
    BlockRow row;
    row.depth = static_cast<std::int64_t>(block.depth);
    row.block_type = md::block_type_name(block.kind);
    if (auto anchor = md::find_block_anchor(block.text)) row.anchor_id = std::move(anchor->id);
    // A block without a task state keeps its task columns at their defaults, whatever its text
    // holds.
    if (block.task_state) {
      row.task_state = block.task_state->token();
      row.task = task_columns(block.text);
    }
    if (block.heading_level) row.heading_level = *block.heading_level;
    if (carries_links(block.layout_kind(seq == 0))) row.links = block_link_rows(block.text);
    // The move must come last, since the anchor, task and link steps above all read block.text.
    row.content = std::move(block.text);
    page.blocks.push_back(std::move(row));
  }
  return page;
}

}  // namespace tovel::derived
