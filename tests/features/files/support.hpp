#pragma once
// Fixtures of the note-file tests: a temporary vault registered in a
// configuration, the managed objects the operations use, recorded calls of
// the neighbouring services, a log capture and a pages-only derived index.
//
// The desktop trash is hermetic: before main() runs (and so before GIO reads
// its user folders) HOME and XDG_DATA_HOME are pointed at folders of this
// test program's own temporary area, which lies on the same filesystem as
// every test vault, so GIO uses the home trash below it (even on a tmpfs).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/files/context.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::files::testing {

inline constexpr std::string_view kVaultId = "0123456789abcdef";

// The program's temporary area and the XDG_DATA_HOME set inside it.
const std::filesystem::path& temp_area();
std::filesystem::path trash_files_dir();

// A case folder inside the temporary area, readable by other users; folders a
// test locked are opened again before it is removed.
struct TempDir : tovel::testing::TempDir {
  TempDir();
  ~TempDir();
};

using tovel::testing::LogCapture;

// Pages only: title = file stem, content_hash = FNV-1a 64 in hex. `corrupt_once`
// makes the next index_page fail as a corrupt database would.
class PagesIndex final : public DerivedIndex {
 public:
  Result<void> rebuild(sqlite::Connection& conn, const std::filesystem::path& root) const override;
  Result<ReconcileOutcome> reconcile_index(sqlite::Connection&, const std::filesystem::path&) const override {
    return ReconcileOutcome{};
  }
  Result<bool> reconcile_index_paths(sqlite::Connection&, const std::filesystem::path&,
                                     const ReindexScope&) const override {
    return false;
  }
  Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) const override;
  Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path) const override;

  mutable bool corrupt_once = false;
  mutable int rebuilds = 0;
};

// What the neighbouring services were asked.
struct ServiceCalls {
  std::vector<std::string> captures;  // "<rel_path>|<kind>|<contents>"
  int retention = 0;
  int notifications = 0;
  std::vector<std::string> retired;
  int rounds = 0;
};

struct VaultFixture {
  TempDir temp;
  std::filesystem::path root;       // temp/vault
  std::filesystem::path data_root;  // temp/data
  std::shared_ptr<AppState> state;
  FileWriteLock lock;
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::shared_ptr<PagesIndex> index = std::make_shared<PagesIndex>();
  std::shared_ptr<CacheDb> cache;
  std::shared_ptr<ServiceCalls> calls = std::make_shared<ServiceCalls>();
  FilesContext ctx;

  VaultFixture();
  // Wires every service slot to record into `calls`.
  void record_services();

  void write(std::string_view rel, std::string_view bytes) const;
  std::optional<std::string> read(std::string_view rel) const;
  // The pages row's content hash of a note, or nothing.
  std::optional<std::string> indexed_hash(std::string_view rel);
};

unsigned mode_of(const std::filesystem::path& path);
unsigned current_umask();

}  // namespace tovel::files::testing
