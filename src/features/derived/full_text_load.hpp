#pragma once
// Filling the full-text index of a whole vault at once, beside the writer of
// the other rows: the texts of the blocks go to a few threads of their own,
// each building the same full-text table in a scratch file next to cache.db
// (no journal, no sync: thrown away unless the load finishes). At the end the
// scratch indexes' storage replaces that of cache.db inside the caller's
// transaction, so the index commits whole with its blocks or not at all.
//
// Only for an index emptied in the same transaction; the caller's own rows
// of the full-text table are replaced, not merged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "features/derived/page_rows.hpp"
#include "features/derived/search_letter_classes.hpp"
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
  // After finish: the letter classes of every row loaded (search_letter_classes.hpp).
  LetterClassBuilder take_letter_classes();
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

// Tests choose how many shards a load builds its index in and the pending text each holds
// before writing a segment; zero restores what the machine and the library decide.
void set_full_text_load_for_tests(std::size_t shards, std::int64_t pending_bytes);

// Makes the connection read the full-text index's structure from the file
// again: its own cached copy is stale once the storage tables were replaced
// underneath it. Runs outside any transaction.
Result<void> reload_full_text_structure(sqlite::Connection& conn);

}  // namespace tovel::derived
