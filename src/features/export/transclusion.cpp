/*
 * Resolves one note embed into rows, following the embeds inside the embedded note recursively.
 * The outer functions find the vault's root and page list, then hand both to a Resolver made for
 * that single query. Its resolve() picks the note and the wanted blocks, and row_of() turns each
 * block into a row, calling resolve() again for a paragraph that is itself an embed. The nested
 * calls share one chain of open embeds, one page cache and one pair of budgets, which together
 * bound the recursion and the work. A nested embed that fails becomes a row carrying its outcome.
 */
#include "features/export/transclusion.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "components/markdown/display.hpp"
#include "components/markdown/embed.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "features/derived/capture.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/links.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"

namespace tovel::exports {

namespace {

using Outcome = TransclusionResolution::Outcome;

// One block of a note as the resolver walks it.
struct BlockRecord {
  markdown::Block block;
  // Kept because layout_kind is told whether a block is the note's first, and a selection by
  // anchor may start further down.
  std::size_t position = 0;  // in the note
};

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::vector<BlockRecord> block_records(const markdown::Document& document) {
  std::vector<BlockRecord> out;
  out.reserve(document.blocks.size());
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    markdown::Block block = document.blocks[i].block;
    // A blank line left over as raw text is an empty paragraph to a reader of blocks.
    if (block.kind == markdown::BlockKind::Raw && block.text.find_first_of("\r\n") == std::string::npos &&
        is_blank(block.text)) {
      block.kind = markdown::BlockKind::Paragraph;
    }
    out.push_back(BlockRecord{std::move(block), i});
  }
  return out;
}

bool carries_runs(markdown::LayoutKind kind) {
  switch (kind) {
    case markdown::LayoutKind::Bullet:
    case markdown::LayoutKind::Ordered:
    case markdown::LayoutKind::Task:
    case markdown::LayoutKind::Quote:
    case markdown::LayoutKind::Heading:
    case markdown::LayoutKind::Paragraph: return true;
    default: return false;
  }
}

// Takes off the task metadata marks but keeps the runs that carried them, so no text is lost here.
std::vector<markdown::InlineRun> row_runs(const markdown::Block& block) {
  auto runs = markdown::block_display_runs(block.kind, block.text);
  for (auto& run : runs) {
    std::erase_if(run.marks, [](const markdown::Mark& m) { return m.kind == markdown::MarkKind::TaskFields; });
  }
  return runs;
}

// A paragraph that is one note embed, neither an image nor a recording: (target, anchor).
std::optional<std::pair<std::string, std::optional<std::string>>> note_embed_of(const markdown::Block& block) {
  if (markdown::parse_image_embed(block.text) || markdown::read_audio_embed(block.text)) return std::nullopt;
  return markdown::read_embed_target(block.text);
}

class Resolver {
 public:
  Resolver(const std::filesystem::path& root, const std::vector<PageRow>& pages, std::size_t max_depth)
      : root_(root), links_(pages), max_depth_(max_depth) {}

  TransclusionResolution resolve(std::string_view source_path, std::string_view target,
                                 const std::optional<std::string>& anchor) {
    // a. The note.
    std::string note_path;
    // An empty target means the note that holds the embed, so an embed with just an anchor points
    // into its own note.
    if (target.empty()) {
      note_path = std::string(source_path);
    } else {
      const PageRow* page = links_.pick(markdown::normalize_page(target));
      if (page == nullptr) return TransclusionResolution::of(Outcome::UnresolvedPage);
      note_path = page->rel_path;
    }
    // b, c. The chain.
    for (const auto& [path, held_anchor] : chain_) {
      // Note and anchor must both match, so a note may embed another anchored part of itself. This
      // test comes before the depth limit, so a loop is reported as a cycle even when the chain is
      // full.
      if (path == note_path && held_anchor == anchor) return TransclusionResolution::of(Outcome::Cycle);
    }
    // The chain holds the embeds now being expanded, not the note the query started from. With a
    // maximum of 2, an embed inside an embed still resolves and a third level gives Depth; with 0
    // nothing resolves.
    if (chain_.size() >= max_depth_) return TransclusionResolution::of(Outcome::Depth);
    // d. The blocks.
    const std::vector<BlockRecord>* blocks = note_blocks(note_path);
    if (blocks == nullptr) return TransclusionResolution::of(Outcome::UnresolvedPage);
    // e. The selection.
    std::size_t first = 0;
    std::size_t last = blocks->size();
    if (anchor) {
      auto found = std::find_if(blocks->begin(), blocks->end(), [&](const BlockRecord& r) {
        auto a = markdown::find_block_anchor(r.block.text);
        return a && a->id == *anchor;
      });
      if (found == blocks->end()) return TransclusionResolution::of(Outcome::UnresolvedAnchor);
      first = static_cast<std::size_t>(found - blocks->begin());
      last = first + 1;
      const auto kind = found->block.kind;
      if (kind == markdown::BlockKind::Bullet || kind == markdown::BlockKind::Ordered ||
          kind == markdown::BlockKind::Task) {
        while (last < blocks->size() && (*blocks)[last].block.depth > found->block.depth) ++last;
      }
    }
    // f, g, h. The rows, with the pair on the chain.
    chain_.emplace_back(note_path, anchor);
    std::vector<EmbedRow> rows;
    bool exhausted = false;
    for (std::size_t i = first; i < last; ++i) {
      // The page cache never drops an entry during a call, so `blocks` stays valid across nesting.
      const BlockRecord& record = (*blocks)[i];
      // Tested before subtracting, so the unsigned counters cannot wrap. A block whose text
      // exactly uses up the remaining bytes still fits.
      if (blocks_left_ == 0 || bytes_left_ < record.block.text.size()) {
        exhausted = true;
        break;
      }
      // Charged before row_of, because a nested resolve draws on the same counters. The budgets
      // cover the whole tree of embeds, not each note.
      --blocks_left_;
      bytes_left_ -= record.block.text.size();
      rows.push_back(row_of(note_path, record));
    }
    chain_.pop_back();
    // The rows gathered so far are dropped, not returned cut short. An outer note hits the limit
    // too only if one of its own later blocks no longer fits; when the nested embed was its last
    // block, it keeps its rows.
    if (exhausted) return TransclusionResolution::of(Outcome::Budget);
    return TransclusionResolution::of_rows(std::move(rows));
  }

 private:
  EmbedRow row_of(const std::string& note_path, const BlockRecord& record) {
    const markdown::Block& block = record.block;
    const auto layout = block.layout_kind(record.position == 0);
    EmbedRow row;
    row.depth = block.depth;
    // Only paragraphs are tried as embeds, so an embed written in a list item or a heading stays a
    // plain block with its text.
    if (layout == markdown::LayoutKind::Paragraph) {
      if (auto embed = note_embed_of(block)) {
        row.kind = EmbedRow::Kind::Embed;
        row.target = std::move(embed->first);
        row.anchor = std::move(embed->second);
        // The source is the note being walked, not the query's, so an empty target inside an
        // embedded note refers to that embedded note.
        row.embed = resolve(note_path, row.target, row.anchor);
        return row;
      }
    }
    row.kind = EmbedRow::Kind::Block;
    row.tag = std::string(layout_kind_name(layout));
    row.heading_level = block.heading_level;
    row.quote_depth = block.quote_depth;
    row.ordinal = block.ordinal;
    if (block.task_state) row.state = std::string(block.task_state->token());
    row.lang = block.lang;
    row.content = block.text;
    // For other layouts runs stays unset, which differs from a row that has an empty list of runs.
    if (carries_runs(layout)) row.runs = row_runs(block);
    return row;
  }

  // Returns null when the path is refused, the file is absent or unreadable, or its bytes are not
  // valid UTF-8; resolve() reports them alike as an unresolved page. Failures are not cached, so a
  // later embed of the same note tries the file again.
  const std::vector<BlockRecord>* note_blocks(const std::string& note_path) {
    if (auto cached = cache_.find(note_path); cached != cache_.end()) return &cached->second;
    auto path = resolve_vault_path(root_, note_path);
    if (!path) return nullptr;
    // Regular files only, opened without blocking: a FIFO under a note's name is unresolved at once.
    auto bytes = read_file_if_present(*path);
    if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return nullptr;
    auto records = block_records(markdown::parse_document(**bytes));
    return &cache_.emplace(note_path, std::move(records)).first->second;
  }

  // Held by reference, so the caller's path must outlive the resolver.
  const std::filesystem::path& root_;
  derived::LinkResolver links_;
  std::size_t max_depth_;
  std::vector<std::pair<std::string, std::optional<std::string>>> chain_;
  // A std::map leaves its elements in place when others are inserted, which the pointers handed
  // out by note_blocks rely on while nested embeds add more notes.
  std::map<std::string, std::vector<BlockRecord>, std::less<>> cache_;
  std::size_t blocks_left_ = kTransclusionBlockBudget;
  std::size_t bytes_left_ = kTransclusionByteBudget;
};

}  // namespace

// These names end up in EmbedRow::tag. A value that matches no case is named like raw text.
std::string_view layout_kind_name(markdown::LayoutKind kind) {
  switch (kind) {
    case markdown::LayoutKind::Bullet: return "bullet";
    case markdown::LayoutKind::Ordered: return "ordered";
    case markdown::LayoutKind::Task: return "task";
    case markdown::LayoutKind::Quote: return "quote";
    case markdown::LayoutKind::Rule: return "rule";
    case markdown::LayoutKind::Heading: return "heading";
    case markdown::LayoutKind::Paragraph: return "paragraph";
    case markdown::LayoutKind::Code: return "code";
    case markdown::LayoutKind::Table: return "raw-table";
    case markdown::LayoutKind::FrontMatter: return "raw-frontmatter";
    case markdown::LayoutKind::Raw: return "raw-verbatim";
  }
  return "raw-verbatim";
}

TransclusionResolution resolve_transclusion_in(const std::filesystem::path& vault_root,
                                               const std::vector<PageRow>& pages, const TransclusionQuery& query) {
  // A new resolver for each query starts with full budgets, an empty chain and an empty cache, so
  // note files are read afresh.
  Resolver resolver(vault_root, pages, query.max_depth);
  return resolver.resolve(query.source_path, query.target, query.anchor);
}

Result<TransclusionResolution> resolve_transclusion(const derived::QueryStates& states,
                                                    const derived::CaptureContext& capture,
                                                    std::string_view vault_id, const TransclusionQuery& query) {
  auto root = find_registered_vault(*states.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Declared outside the callback so that the page list outlives the query and its connection.
  std::vector<PageRow> pages;
  auto listed = derived::run_index_query(states, capture, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto rows = list_page_titles(conn);
    if (!rows) return std::unexpected(std::move(rows.error()));
    pages = std::move(*rows);
    return {};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The cache database lock is released here: the embedded notes are read without it.
  return resolve_transclusion_in(*root, pages, query);
}

Result<TransclusionResolution> resolve_transclusion(AppHandle& app, std::string_view vault_id,
                                                    const TransclusionQuery& query) {
  auto states = derived::query_states(app);
  if (!states) return std::unexpected(std::move(states.error()));
  return resolve_transclusion(*states, derived::capture_context(app), vault_id, query);
}

}  // namespace tovel::exports
