/*
 * Compares a store's migration ledger with a list of migrations by reads alone. A missing or
 * unreadable ledger settles the verdict early; otherwise each recorded row is checked against the
 * list, then each listed migration against the recorded versions. A conflict from either pass
 * outweighs newer migrations that still wait.
 */
#include "kernel/store/migration_verdict.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "kernel/store/store.hpp"

namespace tovel {
namespace {

// Whether any table other than the ledger exists (ASCII case ignored, as the ledger lookup does).
Result<bool> holds_other_tables(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) <> lower(?1) LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, kMigrationLedgerTable); !r) return std::unexpected(std::move(r.error()));
  return stmt->step();
}

}  // namespace

Result<MigrationVerdict> store_migration_verdict(sqlite::Connection& conn, std::string_view store_label,
                                                 std::span<const Migration> migrations) {
  auto exists = migration_ledger_exists(conn);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    auto others = holds_other_tables(conn);
    if (!others) return std::unexpected(std::move(others.error()));
    return MigrationVerdict{*others ? MigrationVerdictKind::NoLedger : MigrationVerdictKind::WillMigrate, 0};
  }
  // Called for its checks only; the rows are read again below. An unreadable history is a verdict,
  // whereas other failures are returned as errors.
  if (auto readable = read_migration_ledger(conn, store_label); !readable) {
    if (is_unreadable_history(readable.error())) return MigrationVerdict{MigrationVerdictKind::LedgerUnreadable, 0};
    return std::unexpected(std::move(readable.error()));
  }

  auto stmt = conn.prepare(fmt::format("SELECT version, name, checksum FROM {}", kMigrationLedgerTable));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::set<std::int64_t> recorded;
  bool conflict = false;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::int64_t version = stmt->column_int(0);
    recorded.insert(version);
    // Does not stop at the first conflict, since `highest` needs the versions of all rows.
    if (recorded_migration_conflict(migrations, version, stmt->column_text(1), stmt->column_text(2))) conflict = true;
  }
  const std::int64_t highest = recorded.empty() ? 0 : *recorded.rbegin();
  bool newer = false;
  for (const Migration& m : migrations) {
    if (recorded.contains(m.version)) continue;
    // With 1 to 4 listed, a ledger of 1, 2 and 4 makes 3 a conflict, while one of 1 and 2 leaves 3
    // and 4 as newer.
    if (m.version < highest) conflict = true;
    else newer = true;
  }
  if (conflict) return MigrationVerdict{MigrationVerdictKind::Mismatch, highest};
  return MigrationVerdict{newer ? MigrationVerdictKind::WillMigrate : MigrationVerdictKind::Matching, highest};
}

}  // namespace tovel
