#pragma once
// How a store's migration ledger stands against the migrations this build knows: the import
// judges a package's history store by it, and the doctor report's store checks use it too.

#include <cstdint>
#include <span>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

struct SchemaStanding {
  enum class Kind : std::uint8_t {
    Current,        // every known migration applied and no other
    Earlier,        // only known ones applied; the missing ones all lie above the highest applied
    Divergent,      // an unknown applied migration, or a known one missing at or below the highest
    LedgerInvalid,  // the ledger exists but cannot be read as one
    Unledgered,     // no ledger, yet the store holds tables
  };
  Kind kind = Kind::Earlier;
  std::int32_t highest = 0;  // the highest applied version (0 without a ledger)
  friend bool operator==(const SchemaStanding&, const SchemaStanding&) = default;
};

std::string_view schema_standing_name(SchemaStanding::Kind kind);

// An applied migration is known when version, name and checksum all match.
Result<SchemaStanding> classify_store_schema(sqlite::Connection& conn, std::string_view store_label,
                                             std::span<const Migration> known);
// Against the history store's migrations.
Result<SchemaStanding> classify_history_store_schema(sqlite::Connection& conn);

}  // namespace tovel::sync
