/*
 * Runs one short write transaction on a vault's cache database after a note was written or
 * deleted, and turns a failure into a log warning. The "after" functions pass a lambda to the
 * cache's with_conn_recovering_writing, and the lambda calls a transaction function on the
 * connection it receives. Errors travel back as Result up to that point and stop there.
 */
#include "features/files/reindex.hpp"

#include <string>

#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"

namespace tovel::files {

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

void log_index_failure(std::string_view vault_id, const AppError& error) {
  const std::string text = error.message();
  log::warn(kTarget, "index update after file mutation failed", {{"vault_id", vault_id}, {"error", text}});
}

}  // namespace

Result<void> index_page_transaction(const DerivedIndex& index, sqlite::Connection& conn, std::string_view rel_path,
                                    std::string_view text) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = index.index_page(conn, rel_path, text); !r) return r;  // the transaction rolls back
  return tx->commit();
}

// A path with no remembered state deletes no rows, which still counts as success. Every early
// return leaves the transaction uncommitted.
Result<void> delete_view_state_rows(sqlite::Connection& conn, std::string_view rel_path) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto stmt = conn.prepare("DELETE FROM view_state WHERE path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return r;
  if (auto r = stmt->run(); !r) return r;
  return tx->commit();
}

void reindex_page_text_after_mutation(CacheDb* cache, std::string_view vault_id,
                                      const std::filesystem::path& vault_root, std::string_view rel_path,
                                      std::string_view text) {
  // The index is checked as well as the cache, because the lambda works through a reference to it.
  // The lambda borrows the path and text too, so both must stay alive until this call returns.
  if (cache == nullptr || cache->index() == nullptr) return;
  const DerivedIndex& index = *cache->index();
  auto outcome = cache->with_conn_recovering_writing(
      vault_id, vault_root,
      [&](sqlite::Connection& conn) { return index_page_transaction(index, conn, rel_path, text); });
  if (!outcome) log_index_failure(vault_id, outcome.error());
}

void reindex_page_after_mutation(CacheDb* cache, std::string_view vault_id, const std::filesystem::path& vault_root,
                                 std::string_view rel_path, std::string_view contents) {
  // Bytes that are not text keep the page's old rows until the watcher or a rebuild sees them.
  if (!is_valid_utf8(contents)) return;
  reindex_page_text_after_mutation(cache, vault_id, vault_root, rel_path, contents);
}

void forget_view_state_after_delete(CacheDb* cache, std::string_view vault_id, const std::filesystem::path& vault_root,
                                    std::string_view rel_path) {
  // Only the cache is needed here: the rows go by plain SQL, so a cache without a derived index
  // still has its view state cleared.
  if (cache == nullptr) return;
  auto outcome = cache->with_conn_recovering_writing(
      vault_id, vault_root, [&](sqlite::Connection& conn) { return delete_view_state_rows(conn, rel_path); });
  if (!outcome) log_index_failure(vault_id, outcome.error());
}

}  // namespace tovel::files
