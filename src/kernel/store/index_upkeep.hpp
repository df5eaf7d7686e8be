#pragma once
// Keeping a vault's derived index in cache.db in step with its files, and the
// small page-list queries read from it. The index itself (parsing notes into
// pages, blocks, links and full-text rows) lives in the derived-index feature
// and is reached through `DerivedIndex`; the kernel owns the accesses around
// it: which connection, what happens on a corrupt file, and the disk-full
// reports. Index upkeep never fails the file operation that caused it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/derived_index.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {

class CacheDb;

struct PageRow {
  std::string rel_path;
  std::string title;
  friend bool operator==(const PageRow&, const PageRow&) = default;
};

// ---- SQL and label operations on an open connection ----------------------------------------------

// Inside the caller's transaction: the destination's rows go, the source's rows follow the note.
Result<void> move_view_state(sqlite::Connection& conn, std::string_view old_path, std::string_view new_path);
// One transaction: the page's index rows and its view_state rows.
Result<void> delete_view_state_for_path(const DerivedIndex& index, sqlite::Connection& conn, std::string_view rel_path);
// One transaction per pair, in order; the first failure stops (earlier pairs stay committed).
// `changed` becomes true when the connection's change count moved.
Result<void> apply_note_moves_to_index(const DerivedIndex& index, sqlite::Connection& conn,
                                       const std::vector<std::pair<std::string, std::string>>& moves,
                                       const std::vector<std::optional<std::string>>& contents, bool& changed);

Result<std::vector<PageRow>> list_pages_by_path(sqlite::Connection& conn);
Result<std::vector<PageRow>> list_page_titles(sqlite::Connection& conn);

// White_Space trimmed, then full Unicode lower case.
std::string title_key(std::string_view title);
std::map<std::string, std::size_t, std::less<>> count_title_keys(const std::vector<PageRow>& rows);
// The title when its key is unique, else the path without ".md".
std::string page_link_label(const std::map<std::string, std::size_t, std::less<>>& counts, const PageRow& row);
// The text without a trailing lower-case ".md".
std::string strip_md_ending(std::string_view text);
Result<std::string> link_label_for_path(sqlite::Connection& conn, std::string_view rel_path);

// ---- Accesses through CacheDb ------------------------------------------------------------------

// Only for a vault that already has a cache.db; `Only` with no paths succeeds at once.
Result<void> reindex_paths_in_cache_db(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                                       const ReindexScope& scope);
Result<ReconcileOutcome> reconcile_index_in_cache_db(CacheDb& cache, std::string_view vault_id,
                                                     const std::filesystem::path& root);
// After a folder move or rename; a failure is logged, never returned.
void reindex_moved_notes_in_cache_db(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                                     const std::vector<std::pair<std::string, std::string>>& moves,
                                     const std::vector<std::optional<std::string>>& contents);
// After a folder delete; a failure is logged, never returned.
void forget_deleted_notes_in_cache_db(CacheDb& cache, std::string_view vault_id, const std::filesystem::path& root,
                                      const std::vector<std::string>& deleted);
Result<std::string> link_label_in_cache_db(CacheDb& cache, std::string_view vault_id, std::string_view rel_path,
                                           const std::filesystem::path& root);

}  // namespace tovel
