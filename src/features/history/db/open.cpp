/*
 * Opens or creates the history database, migrates it, and sorts each failure into a class that
 * decides what happens to the file. Creation prepares the folder and file, then hands the
 * connection to a setup step that checks and migrates it. The final step takes that outcome:
 * corrupt or unreadable-ledger faults set the file aside and create a new one, once, while other
 * faults leave it in place. The fresh flag reported by creation tells the final step whether to
 * sync the parent folder.
 */
#include "features/history/db/open.hpp"

#include <sys/stat.h>

#include "features/history/db/schema.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/quarantine.hpp"
#include "kernel/store/store.hpp"

namespace tovel::history {
namespace {

constexpr std::string_view kTarget = "tovel::features::history::db::open";

OpenFault unusable(AppError error) { return OpenFault{OpenFailureClass::Unusable, std::move(error)}; }

// Steps whose SQLite failure may be a damaged file.
OpenFault by_code(AppError error) {
  // An error not recognised as corruption counts as Unusable, so in doubt the file stays where it
  // is.
  const auto cls = is_sqlite_corruption(error) ? OpenFailureClass::Corrupt : OpenFailureClass::Unusable;
  return OpenFault{cls, std::move(error)};
}

const Clock& clock_of(const HistoryDbOptions& options) { return options.clock ? *options.clock : system_clock(); }

// Any stat failure reads as absent, including a link whose target is gone or a folder that may not
// be searched.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives 0 both without a ledger table and with an empty one, where MAX alone would be NULL.
Result<std::int64_t> ledger_highest_version(sqlite::Connection& conn) {
  auto exists = migration_ledger_exists(conn);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return 0;
  return sqlite::query_single_int(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
}

Result<void> run_incremental_vacuum(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA incremental_vacuum");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite frees pages as this statement is stepped, so it must run until no row is left; stopping
  // early would leave free pages behind.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The old file has to be moved first, or creation would open the same file again. A fault from the
// second attempt is returned as a plain error without its class, so there is no further retry.
Result<sqlite::Connection> set_aside_and_start_fresh(const std::filesystem::path& path,
                                                      const HistoryDbOptions& options) {
  auto aside = quarantine_store_file(kHistoryStoreLabel, path, kQuarantineCorrupt, clock_of(options));
  if (!aside) return std::unexpected(std::move(aside.error()));
  bool fresh = true;
  auto made = create_history_store(path, options, fresh);
  if (!made) return std::unexpected(std::move(made.error().error));
  return std::move(*made);
}

}  // namespace

Result<void> check_history_db_integrity(sqlite::Connection& conn) { return run_quick_check(conn); }

Result<void> migrate_history_db(sqlite::Connection& conn, const Clock& clock) {
  if (auto r = conn.exec("PRAGMA foreign_keys = 0"); !r) return r;
  auto before = ledger_highest_version(conn);
  if (!before) return std::unexpected(std::move(before.error()));
  auto ran = run_migrations(conn, history_db_migrations(), clock);
  // Foreign keys come back on whatever the runner answered.
  auto keys_on = conn.exec("PRAGMA foreign_keys = 1");
  // The migration's error takes precedence over a failure to turn the keys back on.
  if (!ran) return ran;
  if (!keys_on) return keys_on;
  // Turning enforcement on does not check rows already stored, so those broken while it was off
  // are counted here. One is enough to fail the open.
  auto dangling = sqlite::query_single_int(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!dangling) return std::unexpected(std::move(dangling.error()));
  if (*dangling > 0) {
    return std::unexpected(AppError::io(IoError::with_message(
        IoErrorKind::Other,
        "history store migration left " + std::to_string(*dangling) + " dangling foreign-key rows")));
  }
  auto after = ledger_highest_version(conn);
  if (!after) return std::unexpected(std::move(after.error()));
  // True only for the run that crosses version 2: from 1 to 3 it vacuums, from 2 to 3 it does not.
  // A failed vacuum is only logged, since the schema is already in place.
  if (*before < 2 && *after > 1) {
    if (auto r = run_incremental_vacuum(conn); !r) {
      log::debug(kTarget, "history store did not reclaim the pages its V1 tables held",
                 {{"error", r.error().message()}});
    }
  }
  return {};
}

// The order matters: the busy timeout comes first so later statements can wait for a lock, and the
// integrity check and ledger read come before the migrations write anything.
std::expected<void, OpenFault> open_history_connection(sqlite::Connection& conn, const HistoryDbOptions& options) {
  if (auto r = conn.set_busy_timeout(options.busy_timeout_ms); !r) return std::unexpected(unusable(std::move(r.error())));
  if (auto r = apply_store_pragmas(conn); !r) return std::unexpected(by_code(std::move(r.error())));
  if (auto r = conn.exec("PRAGMA foreign_keys = 1"); !r) return std::unexpected(unusable(std::move(r.error())));
  if (auto r = check_history_db_integrity(conn); !r) return std::unexpected(by_code(std::move(r.error())));
  if (auto r = read_migration_ledger(conn, kHistoryStoreLabel); !r) {
    const auto cls = is_unreadable_history(r.error()) ? OpenFailureClass::LedgerUnreadable : OpenFailureClass::Unusable;
    return std::unexpected(OpenFault{cls, std::move(r.error())});
  }
  auto has_schema = sqlite::query_single_int(conn, "SELECT EXISTS (SELECT 1 FROM sqlite_master)");
  if (!has_schema) return std::unexpected(unusable(std::move(has_schema.error())));
  // Only an empty file can still choose its vacuum mode.
  if (*has_schema == 0) {
    if (auto r = conn.exec("PRAGMA auto_vacuum = INCREMENTAL"); !r) {
      return std::unexpected(unusable(std::move(r.error())));
    }
  }
  // Migration failures are Unusable whatever their code, so a store that fails here is not set
  // aside. This must follow the vacuum mode above, because migrations create the first tables.
  if (auto r = migrate_history_db(conn, clock_of(options)); !r) return std::unexpected(unusable(std::move(r.error())));
  return {};
}

OpenOutcome create_history_store(const std::filesystem::path& path, const HistoryDbOptions& options, bool& fresh) {
  if (auto r = require_absolute_store_path(path); !r) return std::unexpected(unusable(std::move(r.error())));
  // Read before create_private_file, after which the file would exist either way.
  fresh = !file_exists(path);
  if (auto r = create_private_dir(path.parent_path()); !r) return std::unexpected(unusable(std::move(r.error())));
  if (auto r = create_private_file(path); !r) return std::unexpected(unusable(std::move(r.error())));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) return std::unexpected(by_code(std::move(conn.error())));
  if (auto r = open_history_connection(*conn, options); !r) return std::unexpected(std::move(r.error()));
  return std::move(*conn);
}

// Takes the result of create_history_store along with its fresh flag, and owns the connection
// until it is returned.
Result<sqlite::Connection> open_history_db(const std::filesystem::path& path, OpenOutcome outcome, bool fresh,
                                           const HistoryDbOptions& options) {
  const std::string key = path_hash_key(path);
  if (!outcome) {
    OpenFault& fault = outcome.error();
    const std::string text = fault.error.message();
    switch (fault.failure_class) {
      case OpenFailureClass::Corrupt:
        // A full disk says nothing about the data, so the file is kept even though the fault was
        // classed as corrupt.
        if (error_is_disk_full(fault.error)) {
          log::error(kTarget, "history DB out of space; leaving it untouched", {{"path", key}, {"error", text}});
          return std::unexpected(std::move(fault.error));
        }
        log::warn(kTarget, "history DB corrupt; quarantining and starting fresh", {{"path", key}, {"error", text}});
        break;
      case OpenFailureClass::LedgerUnreadable:
        log::warn(kTarget, "history DB's migration ledger cannot be read; setting it aside and starting fresh",
                  {{"path", key}, {"error", text}});
        break;
      case OpenFailureClass::Unusable:
        log::error(kTarget, "history DB unusable (not confirmed corruption); leaving it untouched",
                   {{"path", key}, {"error", text}});
        return std::unexpected(std::move(fault.error));
    }
    auto started = set_aside_and_start_fresh(path, options);
    if (!started) return started;
    // This replaces the error that fault refers to, so fault must not be used from here on.
    outcome = std::move(*started);
    fresh = true;
  }
  // Runs for existing files as well as new ones. If it fails, the connection is dropped and the
  // open fails.
  if (auto r = restrict_file_to_owner(path); !r) return std::unexpected(std::move(r.error()));
  // Syncing the folder makes the new file's directory entry survive a crash.
  if (fresh) fsync_dir_after_rename(path.parent_path());
  return std::move(*outcome);
}

}  // namespace tovel::history
