#pragma once
// Filling the full-text index of a whole vault at once, beside the writer of
// the other rows: the text of each block goes to a thread of its own that
// builds the same full-text table in a scratch file next to cache.db (no
// journal, no sync: it is thrown away unless the load finishes). At the end
// the scratch index's storage tables replace those of cache.db inside the
// caller's transaction, so the index commits whole with its blocks or not at all.
//
// Only for an index emptied in the same transaction; the caller's own rows
// of the full-text table are replaced, not merged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "features/derived/page_rows.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::derived {

class FullTextLoad {
 public:
  // Nothing when the connection's database has no file of its own (in memory):
  // the caller then writes the full-text rows itself.
  static Result<std::unique_ptr<FullTextLoad>> start(sqlite::Connection& conn);

  // The ids the blocks table gave the page's blocks, in order, and the page's rows
  // (their texts are indexed and the rows freed on the load's thread).
  void add_page(std::vector<std::int64_t> block_ids, PageRows page);
  // Waits for the thread and moves its index into `conn` (inside the caller's transaction).
  Result<void> finish(sqlite::Connection& conn);
  // After the caller's transaction ended: detaches the scratch file, removes it and makes
  // the connection read the new index. The destructor does the same, ignoring failures.
  Result<void> close();

  ~FullTextLoad();
  FullTextLoad(const FullTextLoad&) = delete;
  FullTextLoad& operator=(const FullTextLoad&) = delete;

  // The scratch file beside a cache database (a leftover one is removed when a load starts).
  static std::filesystem::path scratch_path(const std::filesystem::path& database);

  struct Shared;

 private:
  explicit FullTextLoad(std::unique_ptr<Shared> shared);
  void stop();
  std::unique_ptr<Shared> shared_;
};

// Makes the connection read the full-text index's structure from the file
// again: its own cached copy is stale once the storage tables were replaced
// underneath it. Runs outside any transaction.
Result<void> reload_full_text_structure(sqlite::Connection& conn);

}  // namespace tovel::derived
