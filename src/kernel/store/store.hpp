#pragma once
// The opening sequence shared by every SQLite store ("cache.db", "history.db",
// "sync.db", "account.db"), each step its own function, and the verdicts that
// tell a corrupt store or an unreadable migration ledger from any other
// failure. A store is set aside or rebuilt only on such a verdict, and never
// while the disk is full.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

inline constexpr std::string_view kCacheStoreLabel = "cache.db";
inline constexpr std::string_view kHistoryStoreLabel = "history.db";
inline constexpr std::string_view kSyncStoreLabel = "sync.db";
inline constexpr std::string_view kAccountStoreLabel = "account.db";

inline constexpr int kStoreBusyTimeoutMs = 5000;
inline constexpr int kReadOnlyBusyTimeoutMs = 500;

// The three pragmas every store sets: journal_mode = DELETE (read back; any
// other answer fails), synchronous = FULL, secure_delete = 1.
Result<void> apply_store_pragmas(sqlite::Connection& conn);

// "PRAGMA quick_check" must answer exactly "ok".
Result<void> run_quick_check(sqlite::Connection& conn);
// SQLITE_CORRUPT with "quick_check failed: <answer>".
AppError quick_check_failed_error(std::string_view answer);

// Whether a table or view named as the ledger exists (ASCII case ignored).
Result<bool> migration_ledger_exists(sqlite::Connection& conn);
// Checks every ledger row (version fits i32, UTF-8 name, RFC 3339 applied_on,
// checksum of decimal digits with an optional "+" fitting u64). A bad row or a
// ledger of the wrong shape fails with the unreadable-history error.
Result<void> read_migration_ledger(sqlite::Connection& conn, std::string_view store_label);

// "<label>'s recorded migration history cannot be read", as an `Io` error.
AppError unreadable_history_error(std::string_view store_label);
// Whether the error carries the unreadable-history error of any store.
bool is_unreadable_history(const AppError& error);

// `Io` carrying a SQLite failure whose primary code is CORRUPT or NOTADB.
bool is_sqlite_corruption(const AppError& error);

enum class StoreFailureClass : std::uint8_t { Corrupt, LedgerUnreadable, Other };
StoreFailureClass classify_store_failure(const AppError& error);

enum class SyncStoreFailure : std::uint8_t { HistoryUntrustworthy, WrittenByNewerBuild, Other };
// `sync_migrations` is the sync store's migration list; only its highest version is read.
SyncStoreFailure classify_sync_store_failure(const AppError& error, std::span<const Migration> sync_migrations);

// Tolerates a refused permission change (PermissionDenied, read-only
// filesystem, unsupported) with a warning; any other failure is returned.
// `step` is "dir", "mint" or "narrow".
Result<void> set_store_owner_only(const std::filesystem::path& store_path, std::string_view step,
                                  const Result<void>& change);

// Io InvalidInput for a store path that is relative or holds a NUL byte.
Result<void> require_absolute_store_path(const std::filesystem::path& path);

// What one store adds to the shared sequence.
struct StoreOpenSpec {
  std::string_view label;
  bool foreign_keys = false;  // sync and history stores
  // Store-specific preparation before the migrations (may be empty).
  std::function<Result<void>(sqlite::Connection&)> prepare;
  std::span<const Migration> migrations;
  const Clock* clock = nullptr;  // the ledger's time; system clock when null
  int busy_timeout_ms = kStoreBusyTimeoutMs;
};

// The shared sequence for the stores whose folder and file must be owner-only
// (a refused permission change fails): private folder, private file
// (remembering whether it existed), open, busy timeout, pragmas, foreign keys
// when asked, quick_check, ledger check, preparation and migrations, 0600,
// folder sync when the file is new.
Result<sqlite::Connection> open_store(const std::filesystem::path& path, const StoreOpenSpec& spec);

// Steps 4 to 9 on an open connection (the cache store runs its own 1–3 and 10–11).
Result<void> prepare_store_connection(sqlite::Connection& conn, const StoreOpenSpec& spec);

// The diagnostics way into an existing store: read-only, 500 ms busy timeout, nothing else.
Result<sqlite::Connection> open_store_read_only(const std::filesystem::path& path);

}  // namespace tovel
