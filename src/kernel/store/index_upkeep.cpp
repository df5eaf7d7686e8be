/*
 * Updates the cache.db rows of notes whose files changed, and derives a page's link label from the
 * page list. The functions taking a connection hold the SQL and the transactions; those taking a
 * CacheDb wrap such work in a lambda that CacheDb runs on the vault's connection, possibly twice.
 * Results therefore leave a lambda through captured variables, which are used after the access has
 * succeeded. Upkeep after a move or delete logs its failure, while the other accesses return it.
 */
#include "kernel/store/index_upkeep.hpp"

#include "components/unicode/unicode.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel {
namespace {

constexpr std::string_view kTarget = "tovel::kernel::index_upkeep";

// `sql` must select the path and the title as its first two columns, in that order. One value that
// column_text_strict refuses fails the whole call, so a partial list is never returned.
Result<std::vector<PageRow>> list_pages(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<PageRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    auto path = stmt->column_text_strict(0);
    if (!path) return std::unexpected(std::move(path.error()));
    auto title = stmt->column_text_strict(1);
    if (!title) return std::unexpected(std::move(title.error()));
    rows.push_back({std::move(*path), std::move(*title)});
  }
}

Result<void> run_with_path(sqlite::Connection& conn, std::string_view sql, std::string_view a,
                           std::optional<std::string_view> b = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, a); !r) return r;
  if (b) {
    if (auto r = stmt->bind(2, *b); !r) return r;
  }
  return stmt->run();
}

void log_mutation_failure(std::string_view vault_id, const Result<bool>& result) {
  if (result) return;
  const std::string text = result.error().message();
  log::warn(kTarget, "index update after file mutation failed", {{"vault_id", vault_id}, {"error", text}});
}

AppError no_index() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "no derived index is installed to update cache.db"));
}

}  // namespace

// The delete comes first because the update puts the source's rows under the same path, where the
// two sets could no longer be told apart. The paths must differ: equal ones would have their rows
// deleted before the update looks for them.
Result<void> move_view_state(sqlite::Connection& conn, std::string_view old_path, std::string_view new_path) {
  if (auto r = run_with_path(conn, "DELETE FROM view_state WHERE path = ?1", new_path); !r) return r;
  return run_with_path(conn, "UPDATE view_state SET path = ?1 WHERE path = ?2", new_path, old_path);
}

Result<void> delete_view_state_for_path(const DerivedIndex& index, sqlite::Connection& conn, std::string_view rel_path) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = index.unindex_page(conn, rel_path); !r) return r;
  if (auto r = run_with_path(conn, "DELETE FROM view_state WHERE path = ?1", rel_path); !r) return r;
  return tx->commit();
}

// Pairs run in list order, each on top of what the earlier ones committed: with a to b followed by
// b to c, the view state of a ends up under c and what b had before is deleted. The lists are
// matched by position and the shorter one sets the number of pairs, so three moves with two
// contents handle two.
Result<void> apply_note_moves_to_index(const DerivedIndex& index, sqlite::Connection& conn,
                                       const std::vector<std::pair<std::string, std::string>>& moves,
                                       const std::vector<std::optional<std::string>>& contents, bool& changed) {
  const auto before = conn.total_changes();
  const std::size_t n = std::min(moves.size(), contents.size());
  Result<void> result;
  for (std::size_t i = 0; i < n && result; ++i) {
    const auto& [from, to] = moves[i];
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) {
      result = std::unexpected(std::move(tx.error()));
      break;
    }
    result = index.unindex_page(conn, from);
    // Without content the destination's index rows are removed, so no earlier page stays listed
    // there.
    if (result) result = contents[i] ? index.index_page(conn, to, *contents[i]) : index.unindex_page(conn, to);
    if (result) result = move_view_state(conn, from, to);
    if (result) result = tx->commit();
  }
  // Reached after a failure too, since earlier pairs may already be committed. `changed` is set
  // but never cleared here, so a caller can gather it over several calls.
  if (conn.total_changes() != before) changed = true;
  return result;
}

Result<std::vector<PageRow>> list_pages_by_path(sqlite::Connection& conn) {
  return list_pages(conn, "SELECT rel_path, title FROM pages ORDER BY rel_path");
}

Result<std::vector<PageRow>> list_page_titles(sqlite::Connection& conn) {
  return list_pages(conn, "SELECT rel_path, title FROM pages");
}

std::string title_key(std::string_view title) { return unicode::to_lower_full(unicode::trim_white_space(title)); }

// Titles that differ only in case or outer white space share a key: "Plan" and " PLAN " both count
// under "plan", giving 2.
std::map<std::string, std::size_t, std::less<>> count_title_keys(const std::vector<PageRow>& rows) {
  std::map<std::string, std::size_t, std::less<>> counts;
  for (const auto& row : rows) ++counts[title_key(row.title)];
  return counts;
}

std::string strip_md_ending(std::string_view text) {
  if (text.size() >= 3 && text.ends_with(".md")) text.remove_suffix(3);
  return std::string(text);
}

// With "Plan" in a/x.md and "plan" in b/y.md the shared key counts 2, so the labels are "a/x" and
// "b/y". A key absent from `counts` also falls back to the path.
std::string page_link_label(const std::map<std::string, std::size_t, std::less<>>& counts, const PageRow& row) {
  const auto it = counts.find(title_key(row.title));
  if (it != counts.end() && it->second == 1) return row.title;
  return strip_md_ending(row.rel_path);
}

// Reads the whole page list, because whether a title is unique depends on all the others. A path
// without a row still gets a label, made from the path itself.
Result<std::string> link_label_for_path(sqlite::Connection& conn, std::string_view rel_path) {
  auto rows = list_pages_by_path(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (row.rel_path == rel_path) return page_link_label(count_title_keys(*rows), row);
  }
  return strip_md_ending(rel_path);
}

Result<void> reindex_paths_in_cache_db(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                                       const ReindexScope& scope) {
  if (!scope.all && scope.paths.empty()) return {};
  bool changed = false;
  auto result = cache.with_existing_connection(vault_id, root, [&](sqlite::Connection& conn) -> Result<void> {
    if (cache.index() == nullptr) return std::unexpected(no_index());
    auto r = cache.index()->reconcile_index_paths(conn, root, scope);
    if (!r) return std::unexpected(std::move(r.error()));
    // Kept over a second run, so a change made before a rebuild still counts.
    changed = changed || *r;
    return {};
  });
  // A success that changed nothing is not reported, which includes a vault without a cache.db,
  // where the lambda never ran.
  if (!result || changed) cache.exhaustion().note_io_result(result);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

Result<ReconcileOutcome> reconcile_index_in_cache_db(CacheDb& cache, std::string_view vault_id,
                                                     const std::filesystem::path& root) {
  ReconcileOutcome outcome;
  auto result = cache.with_conn_recovering(vault_id, root, [&](sqlite::Connection& conn) -> Result<void> {
    if (cache.index() == nullptr) return std::unexpected(no_index());
    auto r = cache.index()->reconcile_index(conn, root);
    if (!r) return std::unexpected(std::move(r.error()));
    // Replaced, not merged: after a repeated run only the last outcome is returned.
    outcome = std::move(*r);
    return {};
  });
  const bool changed = result && (!outcome.reindexed.empty() || !outcome.removed.empty());
  if (!result || changed) cache.exhaustion().note_store_result(result);
  if (!result) return std::unexpected(std::move(result.error()));
  return outcome;
}

void reindex_moved_notes_in_cache_db(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                                     const std::vector<std::pair<std::string, std::string>>& moves,
                                     const std::vector<std::optional<std::string>>& contents) {
  auto result = cache.with_conn_recovering_writing(vault_id, root, [&](sqlite::Connection& conn) -> Result<void> {
    if (cache.index() == nullptr) return std::unexpected(no_index());
    bool changed = false;
    return apply_note_moves_to_index(*cache.index(), conn, moves, contents, changed);
  });
  log_mutation_failure(vault_id, result);
}

void forget_deleted_notes_in_cache_db(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                                      const std::vector<std::string>& deleted) {
  auto result = cache.with_conn_recovering_writing(vault_id, root, [&](sqlite::Connection& conn) -> Result<void> {
    if (cache.index() == nullptr) return std::unexpected(no_index());
    // Each path has its own transaction, so a failure ends the loop with the earlier notes already
    // forgotten.
    for (const auto& path : deleted) {
      if (auto r = delete_view_state_for_path(*cache.index(), conn, path); !r) return r;
    }
    return {};
  });
  log_mutation_failure(vault_id, result);
}

Result<std::string> link_label_in_cache_db(CacheDb& cache, std::string_view vault_id, std::string_view rel_path,
                                           const std::filesystem::path& root) {
  std::string label;
  auto result = cache.with_conn_recovering(vault_id, root, [&](sqlite::Connection& conn) -> Result<void> {
    auto r = link_label_for_path(conn, rel_path);
    if (!r) return std::unexpected(std::move(r.error()));
    label = std::move(*r);
    return {};
  });
  if (!result) return std::unexpected(std::move(result.error()));
  return label;
}

}  // namespace tovel
