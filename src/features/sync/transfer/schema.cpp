/*
 * Compares the migrations recorded in a store's ledger with a known list and reduces the outcome
 * to one standing. The ledger is first read for validity, then its existence is asked, and only
 * then are its rows loaded and matched in both directions, applied against known and known against
 * applied. A ledger that cannot be read as one becomes a standing, while other database failures
 * travel back as errors.
 */
#include "features/sync/transfer/schema.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "features/history/db/schema.hpp"
#include "kernel/store/store.hpp"

namespace tovel::sync {
namespace {

struct Applied {
  std::int32_t version = 0;
  std::string name;
  std::uint64_t checksum = 0;
};

// std::from_chars accepts no leading plus, so one is dropped first: "+42" gives 42. Text that then
// starts with no digit, or a number beyond 64 bits, yields 0.
std::uint64_t parse_checksum(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// An underscore in LIKE matches any single character, so it is escaped to leave out just the names
// starting with "sqlite_", which SQLite reserves for its own tables.
Result<bool> holds_other_tables(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) <> lower(?1) AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, kMigrationLedgerTable); !r) return std::unexpected(std::move(r.error()));
  return stmt->step();
}

Result<std::vector<Applied>> applied_migrations(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT version, name, checksum FROM " + std::string(kMigrationLedgerTable));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Applied> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(Applied{static_cast<std::int32_t>(stmt->column_int(0)), stmt->column_text(1),
                          parse_checksum(stmt->column_text(2))});
  }
}

}  // namespace

std::string_view schema_standing_name(SchemaStanding::Kind kind) {
  switch (kind) {
    case SchemaStanding::Kind::Current:
      return "current";
    case SchemaStanding::Kind::Earlier:
      return "earlier";
    case SchemaStanding::Kind::Divergent:
      return "divergent";
    case SchemaStanding::Kind::LedgerInvalid:
      return "ledger-invalid";
    case SchemaStanding::Kind::Unledgered:
      break;
  }
  return "unledgered";
}

Result<SchemaStanding> classify_store_schema(sqlite::Connection& conn, std::string_view store_label,
                                             std::span<const Migration> known) {
  if (auto ledger = read_migration_ledger(conn, store_label); !ledger) {
    if (ledger.error() == unreadable_history_error(store_label)) return SchemaStanding{SchemaStanding::Kind::LedgerInvalid, 0};
    return std::unexpected(std::move(ledger.error()));
  }
  auto exists = migration_ledger_exists(conn);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    auto others = holds_other_tables(conn);
    if (!others) return std::unexpected(std::move(others.error()));
    // With neither a ledger nor other tables the store counts as one on which no migration has run
    // yet.
    return SchemaStanding{*others ? SchemaStanding::Kind::Unledgered : SchemaStanding::Kind::Earlier, 0};
  }
  auto applied = applied_migrations(conn);
  if (!applied) return std::unexpected(std::move(applied.error()));
  SchemaStanding standing{SchemaStanding::Kind::Current, 0};
  for (const Applied& a : *applied) standing.highest = std::max(standing.highest, a.version);
  bool divergent = false;
  for (const Applied& a : *applied) {
    const auto match = std::find_if(known.begin(), known.end(), [&](const Migration& m) {
      return m.version == a.version && m.name == a.name && migration_checksum(m) == a.checksum;
    });
    if (match == known.end()) divergent = true;
  }
  bool missing_above = false;
  // Needs the final highest version, which tells a gap from a missing tail. With 1, 2 and 3 known,
  // a ledger of 1 and 3 has highest 3, so the missing 2 is divergent; a ledger of 1 and 2 has
  // highest 2, so the missing 3 only makes it earlier. Versions alone suffice here, since a
  // differing name or checksum was caught by the loop above.
  for (const Migration& m : known) {
    const bool present =
        std::any_of(applied->begin(), applied->end(), [&](const Applied& a) { return a.version == m.version; });
    if (present) continue;
    if (m.version <= standing.highest) divergent = true;
    missing_above = true;
  }
  // Divergence is tested first because a gap sets missing_above as well.
  if (divergent) {
    standing.kind = SchemaStanding::Kind::Divergent;
  } else if (missing_above) {
    standing.kind = SchemaStanding::Kind::Earlier;
  }
  return standing;
}

Result<SchemaStanding> classify_history_store_schema(sqlite::Connection& conn) {
  return classify_store_schema(conn, kHistoryStoreLabel, history::history_db_migrations());
}

}  // namespace tovel::sync
