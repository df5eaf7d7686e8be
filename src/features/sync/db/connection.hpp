#pragma once
// Finding, creating, opening, checking and migrating one vault's sync store. Each read-write open
// checks the store (quick_check, migration ledger), migrates it with foreign keys off and then
// audits the foreign keys; a store that fails any of this comes back as `ReseedRequired` (and
// `StoreDamage` around it once the connection sequence marks a corruption verdict).

#include <filesystem>
#include <optional>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::string_view kSyncDbFileName = "sync.db";

// <data root>/<vault id>/sync.db; a vault id the state folder refuses is "unknown vault: <id>".
Result<std::filesystem::path> sync_db_path(const std::filesystem::path& data_root, std::string_view vault_id);

// Every opener refuses a relative path (InvalidInput) before it touches anything: store paths are
// absolute.
//
// Read-write, creating the owner-only folder and file when missing. The ledger's time comes from
// `clock`.
Result<sqlite::Connection> open_sync_db(const std::filesystem::path& path, const Clock& clock = system_clock());
// An existing file, read-only, 500 ms busy timeout; nothing is checked or changed.
Result<sqlite::Connection> open_sync_db_read_only(const std::filesystem::path& path);
// Read-write only when the file exists; none when it does not.
Result<std::optional<sqlite::Connection>> open_sync_db_connection(const std::filesystem::path& path,
                                                                  const Clock& clock = system_clock());
Result<std::optional<sqlite::Connection>> open_sync_db_connection_read_only(const std::filesystem::path& path);

// The checks and migrations of every read-write open (errors unwrapped).
Result<void> init_sync_db(sqlite::Connection& conn, const Clock& clock = system_clock());
// The migrations with foreign keys off, foreign keys back on, then the dangling-row audit.
Result<void> migrate_sync_db(sqlite::Connection& conn, const Clock& clock = system_clock());

}  // namespace tovel::sync
