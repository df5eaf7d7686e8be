#pragma once
// The per-vault cache database "cache.db" (derived and disposable): its four
// migrations, its opening (create, migrate, classify a failure, recreate a
// corrupt file or leave an unusable one in place) and `CacheDb`, the managed
// state that keeps one open connection per vault behind the cache-db lock.
//
// A corrupt file met by a recovering access is deleted, the index is rebuilt
// from the notes and the work runs once more. So is a file deleted or replaced
// while its connection was open: that connection would go on answering from
// the old file and refuse every write. Nothing is discarded while the
// disk is full, and nothing but a confirmed corruption or a conflicting
// migration ledger makes a file rebuildable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

class DerivedIndex;

// V1__cache, V2__audio_position, V3__transcript_job, V4__transcript_job_reason_spec.
std::span<const Migration> cache_db_migrations();

// vault_state_dir(data_root, id) / "cache.db"; Vault "unknown vault: <id>" for a refused id.
Result<std::filesystem::path> cache_db_path(const std::filesystem::path& data_root, std::string_view vault_id);

struct CacheOpenFault {
  bool rebuildable = false;  // the file may be deleted and created afresh
  AppError error;
};

// Tuning a test may change; the program uses the defaults.
struct CacheOpenOptions {
  int busy_timeout_ms = 5000;
  const Clock* clock = nullptr;  // ledger times; the system clock when null
};

// Rebuildable exactly for SQLITE_CORRUPT / SQLITE_NOTADB.
CacheOpenFault classify_store_open_error(AppError error);
// Busy timeout, pragmas, quick_check, ledger check, the four migrations.
std::expected<void, CacheOpenFault> migrate_cache_db(sqlite::Connection& conn, const CacheOpenOptions& options = {});
std::expected<sqlite::Connection, CacheOpenFault> mint_cache_db(const std::filesystem::path& path,
                                                                const CacheOpenOptions& options = {});
std::expected<sqlite::Connection, CacheOpenFault> remint_cache_db(const std::filesystem::path& path,
                                                                  const CacheOpenOptions& options = {});
// A fresh connection, nothing (the file was already gone), or the error. Leaves
// the file untouched unless the fault is rebuildable and the disk is not full.
Result<std::optional<sqlite::Connection>> settle_fault(const std::filesystem::path& path, CacheOpenFault fault,
                                                       const CacheOpenOptions& options = {});

// Creates the folder (0700) and file (0600) when missing; an open, migrated connection.
Result<sqlite::Connection> open_cache_db(const std::filesystem::path& path, const CacheOpenOptions& options = {});
// Opens an existing file only: nothing when there is no cache.db.
Result<std::optional<sqlite::Connection>> open_migrated_cache_db(const std::filesystem::path& path,
                                                                 const CacheOpenOptions& options = {});
// Creates a fresh file: nothing when the vault's state folder is gone.
Result<std::optional<sqlite::Connection>> recreate_cache_db(const std::filesystem::path& path,
                                                            const CacheOpenOptions& options = {});

class CacheDb {
 public:
  using Connections = std::map<std::string, sqlite::Connection, std::less<>>;
  using Guard = PoisonMutex<Connections>::Guard;
  // Work on a vault's connection; it may run twice (again after a rebuild).
  using Work = std::function<Result<void>(sqlite::Connection&)>;

  // `index` rebuilds a recreated file from the notes; a null index makes that rebuild fail.
  CacheDb(std::filesystem::path data_root, std::shared_ptr<ExhaustionState> exhaustion,
          std::shared_ptr<const DerivedIndex> index, CacheOpenOptions options = {});
  // The data root resolved now from the process environment.
  static std::shared_ptr<CacheDb> create(std::shared_ptr<ExhaustionState> exhaustion,
                                         std::shared_ptr<const DerivedIndex> index);

  const std::filesystem::path& data_root() const { return data_root_; }
  ExhaustionState& exhaustion() const { return *exhaustion_; }
  const DerivedIndex* index() const { return index_.get(); }
  const CacheOpenOptions& options() const { return options_; }

  // The cache-db lock; Io "cache-db lock poisoned" once a holder failed midway.
  Result<Guard> lock();
  // Under the lock: the vault's connection, opened (and created) with
  // open_cache_db on first use; an open failure is reported for the data root.
  Result<sqlite::Connection*> connection(Guard& guard, std::string_view vault_id);

  // Runs `work` on the vault's connection; on a corruption verdict discards the
  // file, rebuilds the index from `root` and runs `work` once more. Answers
  // whether the connection's change count moved (across both runs). Makes no
  // disk-full report of its own result: writing callers do.
  Result<bool> with_conn_recovering(std::string_view vault_id, const std::filesystem::path& root, const Work& work);
  // As above with the report of a writing instance (on failure or change).
  Result<bool> with_conn_recovering_writing(std::string_view vault_id, const std::filesystem::path& root,
                                            const Work& work);

  // Never creates a cache.db: answers false (the empty answer) when the vault
  // has none or its state folder is gone, true when `work` ran and succeeded.
  Result<bool> with_existing_connection(std::string_view vault_id, const std::filesystem::path& root, const Work& work);

  // Under the lock: closes the vault's connection, if any (the file stays).
  void drop_connection(Guard& guard, std::string_view vault_id);

  // Test seam: poisons the cache-db lock as a failed holder would.
  void poison_for_tests();

 private:
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };

  Result<void> rebuild_pass(std::string_view vault_id, const std::filesystem::path& root);
  // Under the lock: the file at the vault's path is no longer the one its
  // connection opened (deleted or replaced). The connection is dropped and the
  // vault owes a rebuild; answers whether it owes one.
  bool settle_moved_file(Guard& guard, std::string_view vault_id);
  void remember_opened(Guard& guard, std::string_view vault_id);
  void forget_opened(Guard& guard, std::string_view vault_id);

  std::filesystem::path data_root_;
  std::shared_ptr<ExhaustionState> exhaustion_;
  std::shared_ptr<const DerivedIndex> index_;
  CacheOpenOptions options_;
  PoisonMutex<Connections> connections_;
  // Touched only while the connections lock is held.
  std::map<std::string, FileId, std::less<>> opened_;
  std::map<std::string, bool, std::less<>> rebuild_owed_;
};

// A connection whose file was deleted or replaced under it (SQLITE_READONLY_DBMOVED).
bool is_cache_file_moved(const AppError& error);

// Drops the vault's connection and deletes its cache.db (an absent file is success).
Result<void> discard_cache_db(CacheDb& cache, std::string_view vault_id);

// Io "cache-db lock poisoned".
AppError cache_db_lock_poisoned();

}  // namespace tovel

// Managed state (spelt as TOVEL_MANAGED_STATE expands, to keep JSON out of this header).
namespace tovel {
template <class T>
struct ManagedStateName;
}
template <>
struct tovel::ManagedStateName<tovel::CacheDb> {
  static constexpr std::string_view value = "CacheDb";
};
