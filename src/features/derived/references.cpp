/*
 * Answers what points at one page in three steps: an indexed query narrows the links to those
 * stored under the page's title key or path key, a resolver over the current page list confirms
 * which of them really land on this page, and a separate tag lookup adds the tagged blocks.
 * Resolvers are kept per connection handle in a map shared across threads under a mutex, and are
 * patched or rebuilt when the page list changes. An error in any step ends the whole answer, so no
 * partial lists are returned.
 */
#include "features/derived/references.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "components/markdown/model.hpp"
#include "features/derived/frame.hpp"
#include "features/derived/page_keys.hpp"
#include "features/derived/tags.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/vault_entry.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kPageTitleSql = "SELECT title FROM pages WHERE rel_path = ?1";

// Only a row whose stored target is one of the page's two keys can name it;
// the target index finds those without reading the vault's other links.
constexpr std::string_view kCandidateLinksSql =
    "SELECT l.target, l.display, sp.rel_path, sp.title, b.seq, b.block_type, b.content, l.anchor, b.depth "
    "FROM links l JOIN blocks b ON b.id = l.source_block_id JOIN pages sp ON sp.id = b.page_id "
    "WHERE l.kind = 'wikilink' AND l.target IN (?1, ?2) ORDER BY sp.rel_path, b.seq, l.rowid";

// An empty optional means that no row has this path, which is not an error; a failed read comes
// back as the error.
Result<std::optional<std::string>> page_title(sqlite::Connection& conn, std::string_view rel_path) {
  auto stmt = conn.prepare_cached(kPageTitleSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto title = stmt->column_text_strict(0);
  if (!title) return std::unexpected(std::move(title.error()));
  return std::optional<std::string>(std::move(*title));
}

// The resolver over a connection's current page list, kept per version of that
// list: patched at the keys of the rows a patched version changed, else built
// again.
struct ResolverEntry {
  // Owning the list keeps its address from being reused, so comparing pointers is enough to tell
  // whether the list has changed.
  std::shared_ptr<const PageKeys> keys;
  std::shared_ptr<const LinkResolver> resolver;
};

// Works on a copy because earlier callers may still be reading the held resolver. Keys of dropped
// pages are picked again as well as those of taken ones, since another page may now answer to a
// key that was given up.
std::shared_ptr<const LinkResolver> repicked(const LinkResolver& held, const PageKeys& keys) {
  auto resolver = std::make_shared<LinkResolver>(held);
  for (const auto* changed : {&keys.dropped, &keys.taken}) {
    for (const PageKey& page : *changed) resolver->repick(page.title_key, page.path_key, keys.pages);
  }
  return resolver;
}
std::mutex g_resolver_mutex;
std::unordered_map<const void*, ResolverEntry> g_resolvers;

Result<std::shared_ptr<const LinkResolver>> current_resolver(sqlite::Connection& conn) {
  auto keys = page_keys(conn);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Held until the return value is copied, as `entry` refers into the shared map.
  std::lock_guard lock(g_resolver_mutex);
  auto& entry = g_resolvers[conn.handle()];
  if (entry.keys == *keys) return entry.resolver;
  // A patch lists only the changes since the version just before it. With version 7 held, a
  // patched 8 is repicked, but a 9 is built from the whole list, because the changes of 8 were not
  // applied here.
  if (entry.keys && entry.resolver && (*keys)->patched && entry.keys->version + 1 == (*keys)->version) {
    entry = ResolverEntry{*keys, repicked(*entry.resolver, **keys)};
  } else {
    std::vector<PageRow> pages;
    pages.reserve((*keys)->pages.size());
    for (const auto& page : (*keys)->pages) pages.push_back(page.row);
    entry = ResolverEntry{*keys, std::make_shared<const LinkResolver>(pages)};
  }
  return entry.resolver;
}

// When both keys are equal, a matching link still comes back once, as IN tests each row a single
// time.
Result<std::vector<WikilinkRow>> candidate_link_rows(sqlite::Connection& conn, std::string_view title_key,
                                                     std::string_view path_key) {
  auto stmt = conn.prepare_cached(kCandidateLinksSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Result<void> r = stmt->bind(1, title_key);
  if (r) r = stmt->bind(2, path_key);
  if (!r) return std::unexpected(std::move(r.error()));
  return read_wikilink_rows_from(*stmt);
}

}  // namespace

Result<PageReferences> page_references(sqlite::Connection& conn, std::string_view rel_path) {
  PageReferences out;
  auto title = page_title(conn, rel_path);
  if (!title) return std::unexpected(std::move(title.error()));
  if (*title) {
    auto rows = candidate_link_rows(conn, markdown::normalize_page(**title), link_path_key(rel_path));
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto resolver = current_resolver(conn);
    if (!resolver) return std::unexpected(std::move(resolver.error()));
    // Points into `rows`, which must stay alive and unchanged until the hits are converted.
    std::vector<const WikilinkRow*> hits;
    std::vector<std::string> sources;
    for (const auto& row : *rows) {
      if (is_templates_path(row.rel_path)) continue;
      // Matching a key is not enough: if two pages share the title key, the link counts only for
      // the one the resolver picks.
      const PageRow* page = (*resolver)->pick(row.target);
      if (page == nullptr || page->rel_path != rel_path) continue;
      // Rows arrive sorted by source path, so comparing with the last entry removes duplicates:
      // a.md, a.md, b.md gives two sources.
      if (sources.empty() || sources.back() != row.rel_path) sources.push_back(row.rel_path);
      hits.push_back(&row);
    }
    // Only the notes holding a hit need their outline.
    auto outline = read_context_outline_of(conn, sources);
    if (!outline) return std::unexpected(std::move(outline.error()));
    for (const WikilinkRow* row : hits) {
      (row->anchor ? out.block_refs : out.linked).push_back(to_reference_hit(*row, *outline));
    }
  }
  // Runs even when the path has no page row, with the title taken from the path instead of the
  // stored one.
  auto tagged = read_tag_rows(conn, note_title_of(rel_path));
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  out.tagged = std::move(*tagged);
  return out;
}

Result<PageReferences> references_query(AppHandle& app, std::string_view vault_id, std::string_view rel_path) {
  return query_index<PageReferences>(app, vault_id,
                                     [&](sqlite::Connection& conn) { return page_references(conn, rel_path); });
}

}  // namespace tovel::derived
