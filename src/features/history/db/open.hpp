#pragma once
// Opening one history store: configure, check and migrate a connection, class
// a failure (corrupt, unreadable migration ledger, anything else), and finish
// the open: a store that cannot be trusted is set aside whole and a fresh one
// takes its name; a store that merely cannot be used now is left untouched.

#include <expected>
#include <filesystem>

#include "features/history/db/mod.hpp"
#include "kernel/time/clock.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {

enum class OpenFailureClass : std::uint8_t { Corrupt, LedgerUnreadable, Unusable };

struct OpenFault {
  OpenFailureClass failure_class = OpenFailureClass::Unusable;
  AppError error;
};

using OpenOutcome = std::expected<sqlite::Connection, OpenFault>;

// "PRAGMA quick_check" must answer "ok" (SQLITE_CORRUPT "quick_check failed: …" otherwise).
Result<void> check_history_db_integrity(sqlite::Connection& conn);

// Foreign keys off around the migration runner, the dangling-key count after
// it, and the reclaim of the pages V1's tables held when this run applied V2.
Result<void> migrate_history_db(sqlite::Connection& conn, const Clock& clock);

// Busy timeout, the stores' pragmas, foreign keys, quick_check, the ledger
// check, auto_vacuum INCREMENTAL on an empty file, then the migrations.
std::expected<void, OpenFault> open_history_connection(sqlite::Connection& conn, const HistoryDbOptions& options);

// Opens (creating when missing) and configures the store file; `fresh` tells
// whether the file did not exist. The folder and file are made owner-only.
OpenOutcome create_history_store(const std::filesystem::path& path, const HistoryDbOptions& options, bool& fresh);

// Finishes an open whose configuration answered `outcome`.
Result<sqlite::Connection> open_history_db(const std::filesystem::path& path, OpenOutcome outcome, bool fresh,
                                           const HistoryDbOptions& options);

}  // namespace tovel::history
