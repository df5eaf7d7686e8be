#pragma once
// The derived index as the kernel calls it. The index itself (parsing notes
// into pages, blocks, links and full-text rows) lives in the derived-index
// feature; the cache database and the index upkeep reach it only through this
// interface, so neither depends on the feature nor on each other for it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {

struct ReindexScope {
  bool all = false;
  std::vector<std::string> paths;  // vault-relative, as the pages table stores them
  static ReindexScope everything() { return {true, {}}; }
  static ReindexScope only(std::vector<std::string> paths) { return {false, std::move(paths)}; }
};

struct ReconcileOutcome {
  std::vector<std::pair<std::string, std::uint64_t>> reindexed;  // path, FNV-1a 64 of the bytes
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::uint64_t>> skipped_non_utf8;
};

// The derived index as the kernel calls it.
class DerivedIndex {
 public:
  virtual ~DerivedIndex() = default;
  // Presence check, then in one transaction: clear every index table and index every note; presence again; commit.
  virtual Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root) const = 0;
  virtual Result<ReconcileOutcome> reconcile_index(sqlite::Connection& conn,
                                                   const std::filesystem::path& root) const = 0;
  // True when some page was reindexed or dropped.
  virtual Result<bool> reconcile_index_paths(sqlite::Connection& conn, const std::filesystem::path& root,
                                             const ReindexScope& scope) const = 0;
  // Inside the caller's transaction.
  virtual Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) const = 0;
  virtual Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path) const = 0;
};

}  // namespace tovel
