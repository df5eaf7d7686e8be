#pragma once
// Shared fixtures of the store tests: a temporary folder, a log capture and a
// pages-only derived index (the real index lives in the derived-index feature).

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::store_testing {

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-stores") {}
};

using testing::LogCapture;

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string random_bytes(std::size_t n, unsigned seed);
unsigned mode_of(const std::filesystem::path& path);
std::int64_t count_rows(sqlite::Connection& conn, std::string_view table);

// Pages only: every "*.md" file under the root (dot components skipped), title
// = file name without ".md", content hash = FNV-1a 64 as 16 hex digits.
class PagesIndex final : public DerivedIndex {
 public:
  Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root) const override;
  Result<ReconcileOutcome> reconcile_index(sqlite::Connection& conn, const std::filesystem::path& root) const override;
  Result<bool> reconcile_index_paths(sqlite::Connection& conn, const std::filesystem::path& root,
                                     const ReindexScope& scope) const override;
  Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) const override;
  Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path) const override;

  // Paths whose unindexing fails with a plain (non-corrupt) error.
  std::set<std::string, std::less<>> failing_unindex;
  mutable int rebuilds = 0;
  // How many of the next path reconciles report a corrupt database.
  mutable int corrupt_path_reconciles = 0;
};

}  // namespace tovel::store_testing
