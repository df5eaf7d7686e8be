#pragma once
// What a store's migration ledger says about opening it with this build, read without changing
// anything: the verdict a read-only report shows, and that an opener can consult before it migrates.

#include <cstdint>
#include <span>
#include <string_view>

#include "kernel/error/error.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {

enum class MigrationVerdictKind : std::uint8_t {
  Matching = 0,          // every migration of the list is recorded, each as this build has it
  WillMigrate = 1,       // what is recorded matches; the list has newer ones (or the store is empty)
  Mismatch = 2,          // a recorded migration differs or is unknown, or one below the highest is missing
  LedgerUnreadable = 3,  // the ledger exists but a row or its shape cannot be trusted
  NoLedger = 4,          // other tables exist but no ledger
};

struct MigrationVerdict {
  MigrationVerdictKind kind = MigrationVerdictKind::Matching;
  std::int64_t highest_recorded = 0;  // 0 when nothing is recorded or the ledger cannot be read
  friend bool operator==(const MigrationVerdict&, const MigrationVerdict&) = default;
};

// `store_label` names the store in the unreadable-ledger error ("history.db"); `migrations` is this
// build's list. An error only when the ledger cannot be examined at all (a busy or broken file).
Result<MigrationVerdict> store_migration_verdict(sqlite::Connection& conn, std::string_view store_label,
                                                 std::span<const Migration> migrations);

}  // namespace tovel
