#pragma once
// The schema-migration runner shared by every SQLite store. Each store lists
// its migrations (version, name, frozen SQL); the runner applies the pending
// ones in version order, each in its own transaction, and records every
// applied one in the ledger table with an RFC 3339 time and a checksum of its
// text. A ledger that records a migration this build does not have, or one
// whose text differs from this build's, stops the run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

struct Migration {
  std::int32_t version = 0;
  std::string_view name;  // the part after "V<n>__"
  std::string_view sql;   // frozen once released: a change is a new migration
};

// The one ledger table name of all stores.
inline constexpr std::string_view kMigrationLedgerTable = "schema_migrations";

// FNV-1a 64 over the name, a newline and the SQL text: stable across builds.
std::uint64_t migration_checksum(const Migration& migration);

enum class MigrationConflictKind : std::uint8_t {
  Divergent,  // an applied version whose recorded name or checksum differs from this build's
  Missing,    // an applied version that this build does not have
};

struct MigrationConflict {
  MigrationConflictKind kind = MigrationConflictKind::Divergent;
  std::int32_t version = 0;
  std::string name;  // as recorded in the ledger
  friend bool operator==(const MigrationConflict&, const MigrationConflict&) = default;
};

// The `Io` error that carries a conflict, and its reading back.
AppError migration_conflict_error(const MigrationConflict& conflict);
std::optional<MigrationConflict> find_migration_conflict(const AppError& error);

// Whether a ledger row (version, recorded name, recorded checksum text with an optional "+") agrees
// with this build's list; the conflict it makes otherwise.
std::optional<MigrationConflict> recorded_migration_conflict(std::span<const Migration> migrations,
                                                             std::int64_t version, std::string_view name,
                                                             std::string_view checksum);

// The largest version of the list, 0 for an empty one.
std::int32_t highest_migration_version(std::span<const Migration> migrations);

// Applies the pending migrations (any order in `migrations`; they are sorted by version).
Result<void> run_migrations(sqlite::Connection& conn, std::span<const Migration> migrations,
                            const Clock& clock = system_clock());

// "2025-03-14T10:11:12Z"
std::string rfc3339_utc(std::uint64_t unix_secs);
// Whether `text` is an RFC 3339 date-time ("2025-03-14T10:11:12.5+01:00").
bool is_rfc3339_date_time(std::string_view text);

}  // namespace tovel
