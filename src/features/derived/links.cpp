/*
 * Decides which page a link target names, and builds resolving, following and the list of
 * unresolved links on that decision. The query functions normalise the target, then run a body on
 * the index connection; the body loads the page list and asks a resolver made from it. Following
 * goes further than resolving: when no page matches, it creates the journal day or the note. A
 * block reference tries its anchor first and otherwise is followed like a link.
 */
#include "features/derived/links.hpp"

#include "components/dates/civil_date.hpp"
#include "components/markdown/model.hpp"
#include "features/derived/frame.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/journal.hpp"
#include "features/files/titled_note.hpp"
#include "kernel/fs/vault_entry.hpp"

namespace tovel::derived {

namespace {

// The decoder reads these columns by position, so the two must change together. The ordering is
// needed too: it keeps the rows of one source note next to each other, which the unresolved list
// relies on to name each note once.
constexpr std::string_view kWikilinkSql =
    "SELECT l.target, l.display, sp.rel_path, sp.title, b.seq, b.block_type, b.content, l.anchor, b.depth "
    "FROM links l JOIN blocks b ON b.id = l.source_block_id JOIN pages sp ON sp.id = b.page_id "
    "WHERE l.kind = 'wikilink' ORDER BY sp.rel_path, b.seq";

constexpr std::string_view kAnchorSql =
    "SELECT b.seq FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.rel_path = ?1 AND b.anchor_id = ?2";

// "b/x.md" beats "long/x.md" by length, and "a/x.md" beats "b/x.md" by bytes. Equal paths do not
// win, so the held page stays.
bool wins_over(const PageRow& candidate, const PageRow& held) {
  if (candidate.rel_path.size() != held.rel_path.size()) return candidate.rel_path.size() < held.rel_path.size();
  return candidate.rel_path < held.rel_path;
}

// Keeps the better of the held page and the new one, so the winner of a shared key does not depend
// on the order in which pages are offered.
void offer(std::map<std::string, PageRow, std::less<>>& keys, std::string key, const PageRow& page) {
  auto [it, inserted] = keys.try_emplace(std::move(key), page);
  if (!inserted && wins_over(page, it->second)) it->second = page;
}

// Fails on the first column that does not read as its expected type, so no half-filled row gets
// out. A null display becomes an empty string, while a null anchor stays absent.
Result<WikilinkRow> decode_wikilink_row(const sqlite::Statement& stmt) {
  WikilinkRow row;
  auto text = [&](int column, std::string& out) -> Result<void> {
    auto value = stmt.column_text_strict(column);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  };
  auto optional_text = [&](int column) -> Result<std::optional<std::string>> {
    // Null has to be tested before the strict read, so that an absent value is told apart from a
    // failed one.
    if (stmt.column_is_null(column)) return std::optional<std::string>{};
    auto value = stmt.column_text_strict(column);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
  };
  if (auto r = text(0, row.target); !r) return std::unexpected(std::move(r.error()));
  auto display = optional_text(1);
  if (!display) return std::unexpected(std::move(display.error()));
  row.display = display->value_or(std::string());
  if (auto r = text(2, row.rel_path); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text(3, row.title); !r) return std::unexpected(std::move(r.error()));
  auto seq = stmt.column_int_strict(4);
  if (!seq) return std::unexpected(std::move(seq.error()));
  row.seq = static_cast<std::uint32_t>(*seq);
  if (auto r = text(5, row.block_type); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text(6, row.content); !r) return std::unexpected(std::move(r.error()));
  auto anchor = optional_text(7);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  row.anchor = std::move(*anchor);
  auto depth = stmt.column_int_strict(8);
  if (!depth) return std::unexpected(std::move(depth.error()));
  row.depth = *depth;
  return row;
}

}  // namespace

// Each page is offered under both its title and its path; two pages titled alike compete for the
// title key but can still both be reached by path.
LinkResolver::LinkResolver(const std::vector<PageRow>& pages) {
  for (const auto& page : pages) {
    offer(by_title_, markdown::normalize_page(page.title), page);
    offer(by_path_, link_path_key(page.rel_path), page);
  }
}

// Settles two keys again after a page changed. The old winners are erased first, because a held
// page may be gone or renamed and would otherwise still compete. `pages` must hold every current
// page that could claim either key, as one left out cannot win; with no claimant the key stays
// erased.
void LinkResolver::repick(const std::string& title_key, const std::string& path_key, std::span<const PageKey> pages) {
  by_title_.erase(title_key);
  by_path_.erase(path_key);
  for (const auto& page : pages) {
    if (page.title_key == title_key) offer(by_title_, title_key, page.row);
    if (page.path_key == path_key) offer(by_path_, path_key, page.row);
  }
}

// Expects a target that is already normalised, since the lookup is an exact match. The result
// points into the resolver's own map: it must not outlive the resolver, nor be kept across a
// repick of its key.
const PageRow* LinkResolver::pick(std::string_view target) const {
  // A target such as "work/plan" is looked up among paths only and "plan" among titles only;
  // neither falls back to the other.
  const auto& keys = target.find('/') != std::string_view::npos ? by_path_ : by_title_;
  auto found = keys.find(target);
  return found == keys.end() ? nullptr : &found->second;
}

// Builds a whole resolver for a single lookup and returns a copy, as the resolver dies here. For
// many targets, build one resolver and call its pick instead.
std::optional<PageRow> pick_link_target_page(std::string_view target, const std::vector<PageRow>& pages) {
  const LinkResolver resolver(pages);
  if (const PageRow* page = resolver.pick(target)) return *page;
  return std::nullopt;
}

Result<std::vector<WikilinkRow>> read_wikilink_rows(sqlite::Connection& conn) {
  auto stmt = conn.prepare(kWikilinkSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return read_wikilink_rows_from(*stmt);
}

// Steps a statement the caller has prepared, with the columns of the wikilink query, until it has
// no more rows. An error midway discards the rows read so far.
Result<std::vector<WikilinkRow>> read_wikilink_rows_from(sqlite::Statement& stmt) {
  std::vector<WikilinkRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = decode_wikilink_row(stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

ReferenceHit to_reference_hit(const WikilinkRow& row, const ContextOutline& outline) {
  return ReferenceHit{row.rel_path,
                      row.title,
                      row.seq,
                      row.block_type,
                      clip_snippet(row.content),
                      block_context(outline, row.rel_path, row.seq, row.depth),
                      row.display};
}

Result<std::optional<PageRow>> resolve_link_body(sqlite::Connection& conn, std::string_view normalised_target) {
  auto pages = list_page_titles(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  return pick_link_target_page(normalised_target, *pages);
}

// Works in two passes: the first picks the rows whose target names no page, the second turns them
// into hits once the outlines of their notes are read.
Result<std::vector<ReferenceHit>> unresolved_link_hits(sqlite::Connection& conn) {
  auto pages = list_page_titles(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto rows = read_wikilink_rows(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const LinkResolver resolver(*pages);
  // These point into `rows`, which must not change until the hits are built.
  std::vector<const WikilinkRow*> unresolved;
  std::vector<std::string> sources;
  for (const auto& row : *rows) {
    // Links written in a template note are left out, whether or not their target exists.
    if (is_templates_path(row.rel_path) || resolver.pick(row.target) != nullptr) continue;
    // Comparing with the last entry is enough because rows come sorted by path: unresolved rows
    // from a, a, b give the sources a, b.
    if (sources.empty() || sources.back() != row.rel_path) sources.push_back(row.rel_path);
    unresolved.push_back(&row);
  }
  // Only the notes holding an unresolved link need their outline.
  auto outline = read_context_outline_of(conn, sources);
  if (!outline) return std::unexpected(std::move(outline.error()));
  std::vector<ReferenceHit> hits;
  hits.reserve(unresolved.size());
  for (const WikilinkRow* row : unresolved) hits.push_back(to_reference_hit(*row, *outline));
  return hits;
}

// An empty result covers both a page that does not exist and a page without that anchor; the
// caller treats the two alike. The page must already be normalised, while the anchor is compared
// as given.
Result<std::optional<AnchorBlock>> find_anchor_block(sqlite::Connection& conn, std::string_view normalised_page,
                                                     std::string_view anchor) {
  auto pages = list_page_titles(conn);
  if (!pages) return std::unexpected(std::move(pages.error()));
  auto page = pick_link_target_page(normalised_page, *pages);
  if (!page) return std::optional<AnchorBlock>{};
  auto stmt = conn.prepare(kAnchorSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(page->rel_path)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind(2, anchor); !r) return std::unexpected(std::move(r.error()));
  auto more = stmt->step();
  if (!more) return std::unexpected(std::move(more.error()));
  // Only the first matching row is read.
  if (!*more) return std::optional<AnchorBlock>{};
  auto seq = stmt->column_int_strict(0);
  if (!seq) return std::unexpected(std::move(seq.error()));
  return std::optional<AnchorBlock>(AnchorBlock{std::move(*page), static_cast<std::uint32_t>(*seq)});
}

// The key is normalised once, before the query; the lambda borrows it, so it has to live until the
// query returns.
Result<std::optional<PageRow>> resolve_link_query(AppHandle& app, std::string_view vault_id, std::string_view target) {
  const std::string key = markdown::normalize_page(target);
  return query_index<std::optional<PageRow>>(app, vault_id,
                                             [&](sqlite::Connection& conn) { return resolve_link_body(conn, key); });
}

// Tries an existing page first, so nothing is created for a target that resolves. Otherwise a
// target that reads as a journal date gets that day's note, and any other gets a titled note. Both
// use the target as given, not the normalised key.
Result<FollowTarget> follow_link_core(AppHandle& app, std::string_view vault_id, std::string_view target) {
  auto page = resolve_link_query(app, vault_id, target);
  if (!page) return std::unexpected(std::move(page.error()));
  if (*page) return FollowTarget{std::move((*page)->rel_path), std::nullopt};
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  if (auto date = dates::journal_date_of_path(target)) {
    auto day = files::ensure_journal_day(*ctx, vault_id, dates::format_iso_date(*date), true);
    if (!day) return std::unexpected(std::move(day.error()));
    return FollowTarget{std::move(*day), std::nullopt};
  }
  auto note = files::create_titled_note(*ctx, vault_id, target);
  if (!note) return std::unexpected(std::move(note.error()));
  return FollowTarget{std::move(note->rel_path), std::nullopt};
}

Result<std::vector<ReferenceHit>> unresolved_links_query(AppHandle& app, std::string_view vault_id) {
  return query_index<std::vector<ReferenceHit>>(app, vault_id, &unresolved_link_hits);
}

// A found anchor gives the page and the block's `seq`. If only the anchor is missing, the fallback
// opens the page without a `seq`; if the page is missing too, it creates it.
Result<FollowTarget> follow_block_ref_query(AppHandle& app, std::string_view vault_id, std::string_view page,
                                            std::string_view anchor) {
  const std::string key = markdown::normalize_page(page);
  auto block = query_index<std::optional<AnchorBlock>>(
      app, vault_id, [&](sqlite::Connection& conn) { return find_anchor_block(conn, key, anchor); });
  if (!block) return std::unexpected(std::move(block.error()));
  if (*block) return FollowTarget{std::move((*block)->page.rel_path), (*block)->seq};
  // Passes the original `page`, not `key`, since a note created from it takes its name from this
  // text.
  return follow_link_core(app, vault_id, page);
}

}  // namespace tovel::derived
