#pragma once
// Bringing a page of the vault's cache database up to date right after the
// core itself wrote the note, without waiting for the file watcher. A corrupt
// cache.db is recreated and the vault reindexed by the cache's recovering
// access. The update never fails the write that caused it: a failure is
// logged ("index update after file mutation failed") and nothing is answered.

#include <filesystem>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {

class CacheDb;
class DerivedIndex;

namespace files {

// The written bytes; contents that are not valid UTF-8 are skipped silently.
// Does nothing without a cache or without a derived index installed in it.
void reindex_page_after_mutation(CacheDb* cache, std::string_view vault_id, const std::filesystem::path& vault_root,
                                 std::string_view rel_path, std::string_view contents);

// The same from text already known to be UTF-8 (a new journal day).
void reindex_page_text_after_mutation(CacheDb* cache, std::string_view vault_id,
                                      const std::filesystem::path& vault_root, std::string_view rel_path,
                                      std::string_view text);

// One transaction: the page's old rows go, its new rows are written; rolled back on failure.
Result<void> index_page_transaction(const DerivedIndex& index, sqlite::Connection& conn, std::string_view rel_path,
                                    std::string_view text);

// One transaction removing the note's remembered view state (its index rows stay).
Result<void> delete_view_state_rows(sqlite::Connection& conn, std::string_view rel_path);

// Runs delete_view_state_rows through the cache's recovering access; a failure is logged only.
void forget_view_state_after_delete(CacheDb* cache, std::string_view vault_id, const std::filesystem::path& vault_root,
                                    std::string_view rel_path);

}  // namespace files
}  // namespace tovel
