#include "kernel/store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include <fmt/core.h>

#include "kernel/fs/foreign_fs.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "components/unicode/ascii.hpp"

namespace tovel {
namespace {

constexpr std::string_view kTarget = "tovel::kernel::store";
// Used both to build the unreadable-history error and to recognise it, so the two cannot drift
// apart.
constexpr std::string_view kUnreadableSuffix = "'s recorded migration history cannot be read";
// The labels is_unreadable_history accepts. A store opened under a label not listed here would
// have its ledger failures classed as Other.
constexpr std::string_view kLabels[] = {kCacheStoreLabel, kHistoryStoreLabel, kSyncStoreLabel, kAccountStoreLabel};


bool is_valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

// Accepts "42" and "+42", but not "", "+", "++42" or "-42". The plus sign is removed by hand
// because std::from_chars does not take one.
bool is_ledger_checksum(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The digits are already checked, so this parse is there for the range: 18446744073709551615
  // passes, while 18446744073709551616 overflows and is refused.
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

Result<void> apply_store_pragmas(sqlite::Connection& conn) {
  {
    auto stmt = conn.prepare("PRAGMA journal_mode = DELETE");
    if (!stmt) return fail<void>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<void>(std::move(row.error()));
    if (!*row) return fail<void>(sqlite::no_rows_failure());
    const std::string mode = stmt->column_text(0);
    if (!ascii_iequal(mode, "DELETE")) {
      return fail<void>(sqlite::failure(sqlite::kError, "journal_mode is " + mode + ", not the DELETE this store requires"));
    }
  }
  if (auto r = conn.exec("PRAGMA synchronous = FULL"); !r) return r;
  return conn.exec("PRAGMA secure_delete = 1");
}

AppError quick_check_failed_error(std::string_view answer) {
  return sqlite::failure(sqlite::kCorrupt, "quick_check failed: " + std::string(answer));
}

// Only the first row is read: a sound database answers with the single row "ok", and any other
// first row already describes damage. Errors from prepare or step keep SQLite's own code.
Result<void> run_quick_check(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA quick_check");
  if (!stmt) return fail<void>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<void>(std::move(row.error()));
  if (!*row) return fail<void>(sqlite::no_rows_failure());
  auto answer = stmt->column_text_strict(0);
  if (!answer) return fail<void>(std::move(answer.error()));
  if (*answer != "ok") return fail<void>(quick_check_failed_error(*answer));
  return {};
}

// SQLite's lower() folds ASCII letters only. The step result is the answer itself: a row means the
// ledger exists, no row means it does not.
Result<bool> migration_ledger_exists(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND lower(name) = lower(?1) LIMIT 1");
  if (!stmt) return fail<bool>(std::move(stmt.error()));
  if (auto r = stmt->bind(1, kMigrationLedgerTable); !r) return fail<bool>(std::move(r.error()));
  return stmt->step();
}

AppError unreadable_history_error(std::string_view store_label) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::string(store_label) + std::string(kUnreadableSuffix)));
}

// The error has no code of its own, so it is matched by message. Length, start and end must all
// fit: for "sync.db" that is 7 + 44 = 51 characters, which leaves no room for other text between
// label and suffix. A nonzero SQLite or OS code rules the match out.
bool is_unreadable_history(const AppError& error) {
  if (!error.is(AppError::Variant::Io)) return false;
  const IoError* io = error.find_io_error();
  if (io == nullptr || io->sqlite_code != 0 || io->os_error != 0 || io->kind != IoErrorKind::Other) return false;
  for (std::string_view label : kLabels) {
    if (io->message.size() == label.size() + kUnreadableSuffix.size() && io->message.starts_with(label) &&
        io->message.ends_with(kUnreadableSuffix)) {
      return true;
    }
  }
  return false;
}

Result<void> read_migration_ledger(sqlite::Connection& conn, std::string_view store_label) {
  auto exists = migration_ledger_exists(conn);
  if (!exists) return fail<void>(std::move(exists.error()));
  // A database without a ledger passes, as a newly created one must.
  if (!*exists) return {};
  auto stmt = conn.prepare(fmt::format("SELECT version, name, applied_on, checksum FROM {}", kMigrationLedgerTable));
  if (!stmt) {
    // The plain SQL error is what a missing column gives, so the ledger has the wrong shape. Other
    // codes, such as busy or corrupt, are passed on so that they are not mistaken for a bad
    // ledger.
    if (sqlite::primary_code_of(stmt.error()) == sqlite::kError) return fail<void>(unreadable_history_error(store_label));
    return fail<void>(std::move(stmt.error()));
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<void>(std::move(row.error()));
    if (!*row) return {};
    // Types are tested before values are read, because SQLite's column reads convert silently and
    // text would come back as an integer. A version of 2147483648 is one past the range and fails.
    const bool version_ok =
        stmt->column_is_integer(0) && stmt->column_int(0) >= INT32_MIN && stmt->column_int(0) <= INT32_MAX;
    const bool texts = stmt->column_is_text(1) && stmt->column_is_text(2) && stmt->column_is_text(3);
    bool ok = version_ok && texts;
    if (ok) {
      const std::string name = stmt->column_text(1), applied_on = stmt->column_text(2), checksum = stmt->column_text(3);
      ok = is_valid_utf8(name) && is_valid_utf8(applied_on) && is_rfc3339_date_time(applied_on) &&
           is_valid_utf8(checksum) && is_ledger_checksum(checksum);
    }
    if (!ok) return fail<void>(unreadable_history_error(store_label));
  }
}

bool is_sqlite_corruption(const AppError& error) {
  if (!error.is(AppError::Variant::Io)) return false;
  const IoError* io = error.find_io_error();
  return io != nullptr && io->sqlite_code != 0 && io->is_database_corrupt();
}

// The two verdicts cannot both hold: corruption needs a nonzero SQLite code, an unreadable history
// needs zero.
StoreFailureClass classify_store_failure(const AppError& error) {
  if (is_sqlite_corruption(error)) return StoreFailureClass::Corrupt;
  if (is_unreadable_history(error)) return StoreFailureClass::LedgerUnreadable;
  return StoreFailureClass::Other;
}

SyncStoreFailure classify_sync_store_failure(const AppError& error, std::span<const Migration> sync_migrations) {
  if (!error.is(AppError::Variant::Io)) return SyncStoreFailure::Other;
  if (is_unreadable_history(error)) return SyncStoreFailure::HistoryUntrustworthy;
  auto conflict = find_migration_conflict(error);
  if (!conflict) return SyncStoreFailure::Other;
  if (conflict->kind == MigrationConflictKind::Divergent) return SyncStoreFailure::HistoryUntrustworthy;
  if (sync_migrations.empty()) return SyncStoreFailure::HistoryUntrustworthy;
  // With known versions 1 to 5, a conflict at version 7 means a newer build wrote the store, while
  // one at 3 or 5 means its history cannot be trusted.
  std::int32_t highest = INT32_MIN;
  for (const auto& m : sync_migrations) highest = std::max(highest, m.version);
  return conflict->version > highest ? SyncStoreFailure::WrittenByNewerBuild : SyncStoreFailure::HistoryUntrustworthy;
}

// Makes no change itself: `change` is the outcome of an attempt already made, and this decides
// whether its failure may be passed over.
Result<void> set_store_owner_only(const std::filesystem::path& store_path, std::string_view step,
                                  const Result<void>& change) {
  if (change) return {};
  const IoError* io = change.error().find_io_error();
  const bool refused =
      io != nullptr && (io->kind == IoErrorKind::PermissionDenied || io->kind == IoErrorKind::ReadOnlyFilesystem ||
                        io->os_error == EPERM || io->os_error == EROFS || io->os_error == ENOTSUP ||
                        io->os_error == EOPNOTSUPP);
  if (!refused) return change;
  const std::string path_key = path_hash_key(store_path);
  const std::string_view filesystem = foreign_filesystem_kind(store_path.parent_path()).value_or("unclassified");
  const std::string text = change.error().message();
  log::warn(kTarget, "the filesystem refuses the store's owner-only mode; continuing anyway",
            {{"path", path_key}, {"filesystem", filesystem}, {"step", step}, {"error", text}});
  return {};
}

Result<void> require_absolute_store_path(const std::filesystem::path& path) {
  if (auto r = refuse_nul_in_path(path); !r) return r;
  if (!path.is_absolute()) {
    return fail<void>(AppError::io(IoError::with_message(IoErrorKind::InvalidInput, "store path is not absolute")));
  }
  return {};
}

// The order matters. The busy timeout comes first so that later statements wait for locks, and
// quick_check precedes the ledger read so that damage is reported as corruption. Both checks come
// before the preparation and migrations, which may write.
Result<void> prepare_store_connection(sqlite::Connection& conn, const StoreOpenSpec& spec) {
  if (auto r = conn.set_busy_timeout(spec.busy_timeout_ms); !r) return r;
  if (auto r = apply_store_pragmas(conn); !r) return r;
  if (spec.foreign_keys) {
    if (auto r = conn.exec("PRAGMA foreign_keys = 1"); !r) return r;
  }
  if (auto r = run_quick_check(conn); !r) return r;
  if (auto r = read_migration_ledger(conn, spec.label); !r) return r;
  if (spec.prepare) {
    if (auto r = spec.prepare(conn); !r) return r;
  }
  return run_migrations(conn, spec.migrations, spec.clock ? *spec.clock : system_clock());
}

Result<sqlite::Connection> open_store(const std::filesystem::path& path, const StoreOpenSpec& spec) {
  if (auto r = require_absolute_store_path(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  if (auto r = create_private_dir(path.parent_path()); !r) return fail<sqlite::Connection>(std::move(r.error()));
  struct stat st {};
  // Must run before create_private_file, after which the file would always exist. A stat that
  // fails for any reason counts as a new file, which costs at most one extra folder sync.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (auto r = create_private_file(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) return conn;
  if (auto r = prepare_store_connection(*conn, spec); !r) return fail<sqlite::Connection>(std::move(r.error()));
  if (auto r = restrict_file_to_owner(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  // A new file's folder entry needs its own sync to survive a power loss.
  if (!existed) fsync_dir_after_rename(path.parent_path());
  return conn;
}

// Creates nothing, so a missing file is an error. No quick_check or ledger check runs, so a
// successful open says nothing about the store's condition.
Result<sqlite::Connection> open_store_read_only(const std::filesystem::path& path) {
  if (auto r = require_absolute_store_path(path); !r) return fail<sqlite::Connection>(std::move(r.error()));
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadOnly);
  if (!conn) return conn;
  if (auto r = conn->set_busy_timeout(kReadOnlyBusyTimeoutMs); !r) return fail<sqlite::Connection>(std::move(r.error()));
  return conn;
}

}  // namespace tovel
