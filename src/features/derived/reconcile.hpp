#pragma once
// Keeping a vault's index in line with its note files: the full rebuild of a
// fresh cache.db, the reconcile of every note by content hash, the reconcile
// of given paths, and the DerivedIndex the kernel calls. Each whole operation
// runs in one transaction between two checks of the vault presence witness.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "features/derived/page_writer.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/derived_index.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

using ReconcileSummary = ReconcileOutcome;
using IndexedHashes = std::unordered_map<std::string, std::string>;

enum class PageOutcomeKind : std::uint8_t { Unchanged, Indexed, Removed, SkippedNotUtf8 };

struct PageOutcome {
  PageOutcomeKind kind = PageOutcomeKind::Unchanged;
  std::uint64_t hash = 0;  // for Indexed and SkippedNotUtf8
  friend bool operator==(const PageOutcome&, const PageOutcome&) = default;
};

Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root);
Result<ReconcileSummary> reconcile_index(sqlite::Connection& conn, const std::filesystem::path& root);
// True when some page was indexed or removed.
Result<bool> reconcile_index_paths(const ReindexScope& scope, sqlite::Connection& conn,
                                   const std::filesystem::path& root);
// One path inside the caller's transaction; `reads` counts the file reads.
Result<PageOutcome> reconcile_index_page(PageWriter& writer, const std::filesystem::path& root,
                                         std::string_view rel_path, const std::optional<std::string>& stored_hash,
                                         std::uint64_t& reads);

Result<IndexedHashes> read_indexed_hashes(sqlite::Connection& conn);
Result<std::vector<std::string>> list_indexed_paths(sqlite::Connection& conn);

// How a rebuild fills an emptied index inside its transaction: the secondary
// indexes of blocks and links are dropped and made again once the rows are in
// (one sorted build instead of a random insert per row), but for the two whose
// keys the load writes in ascending order; with a larger page cache meanwhile. `finish` restores both; a rollback undoes the indexes too.
// The full-text index keeps FTS5's own merge settings: loading it with larger
// segments made every later save pay for merging them.
class BulkLoad {
 public:
  static Result<BulkLoad> begin(sqlite::Connection& conn);
  Result<void> finish();

  BulkLoad(BulkLoad&& other) noexcept;
  BulkLoad& operator=(BulkLoad&&) = delete;
  ~BulkLoad();

 private:
  explicit BulkLoad(sqlite::Connection& conn) : conn_(&conn) {}
  void restore_cache_size();
  sqlite::Connection* conn_;
  std::vector<std::string> index_sql_;  // the CREATE INDEX statements, as the schema holds them
  bool cache_resized_ = false;
  std::int64_t previous_cache_size_ = 0;
};

// Test seam: runs after a whole-vault walk, before the second presence check.
void set_walk_done_hook_for_tests(std::function<void()> hook);

// The index the kernel's cache database rebuilds and reconciles through.
std::shared_ptr<const DerivedIndex> make_derived_index();

}  // namespace tovel::derived
