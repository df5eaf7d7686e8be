/*
 * Opens, damages and reopens store files to check how they are created, how their migration ledger
 * is read, how failures are classified and how a broken file is set aside. The recovery case
 * follows the whole path: a failed open, its verdict, the quarantine move and a fresh store under
 * the old name. Fixed migration lists, a fake clock and a replaceable file operation let each
 * outcome be forced without waiting for a real fault.
 */
#include "kernel/store/store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "kernel/store/quarantine.hpp"
#include "store_support.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using store_testing::LogCapture;
using store_testing::TempDir;

constexpr std::array<Migration, 3> kThree{{
    {1, "sync", "CREATE TABLE a (x INTEGER)"},
    {2, "asset_held", "CREATE TABLE b (x INTEGER)"},
    {3, "asset_kept", "CREATE TABLE c (x INTEGER)"},
}};
// Shares its first three entries with kThree, so a store made with it looks to kThree like one
// from a later build.
constexpr std::array<Migration, 4> kFour{{
    kThree[0], kThree[1], kThree[2], {4, "later", "CREATE TABLE d (x INTEGER)"},
}};

StoreOpenSpec spec_of(std::span<const Migration> migrations, std::string_view label = kSyncStoreLabel) {
  StoreOpenSpec spec;
  spec.label = label;
  spec.foreign_keys = true;
  spec.migrations = migrations;
  return spec;
}

TEST(Store, NewStoreIsPrivateAndRecordsItsMigrations) {
  TempDir dir;
  const auto path = dir.path() / "vault" / "sync.db";
  auto conn = open_store(path, spec_of(kThree));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(store_testing::mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(store_testing::mode_of(path), 0600u);
  EXPECT_EQ(store_testing::count_rows(*conn, kMigrationLedgerTable), 3);
  // Closed first, so the reopen reads what is on disk through a connection of its own.
  conn->close();
  // Reopening applies nothing new and the ledger reads.
  auto again = open_store(path, spec_of(kThree));
  ASSERT_TRUE(again) << again.error().message();
  // A relative path is refused.
  EXPECT_FALSE(open_store("relative/sync.db", spec_of(kThree)));
}

struct LedgerCase {
  const char* name;
  const char* insert;  // one row's values
  bool readable;
};

TEST(Store, LedgerRowsAreCheckedOneByOne) {
  // Checksums are unsigned 64-bit numbers kept as text: 2^64 - 1 is readable, 2^64 is not. 2024 is
  // a leap year and 2023 isn't, so February 29 passes in one row and fails in the other. Version
  // 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits.
  const LedgerCase cases[] = {
      {"plus checksum", "(1, 'x', '2024-01-02T03:04:05Z', '+12')", true},
      {"offset and fraction", "(1, 'x', '2024-02-29T03:04:05.25+01:00', '18446744073709551615')", true},
      {"negative checksum", "(1, 'x', '2024-01-02T03:04:05Z', '-1')", false},
      {"checksum overflow", "(1, 'x', '2024-01-02T03:04:05Z', '18446744073709551616')", false},
      {"date not rfc3339", "(1, 'x', '2024-01-02', '12')", false},
      {"impossible date", "(1, 'x', '2023-02-29T03:04:05Z', '12')", false},
      {"version beyond i32", "(4294967296, 'x', '2024-01-02T03:04:05Z', '12')", false},
      {"name not utf-8", "(1, CAST(X'FF' AS TEXT), '2024-01-02T03:04:05Z', '12')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = sqlite::Connection::open(dir.path() / "h.db", sqlite::kOpenReadWriteCreate);
    // Built by hand without constraints, so the malformed rows can be inserted at all.
    ASSERT_TRUE(conn->exec("CREATE TABLE schema_migrations (version INTEGER, name TEXT, applied_on TEXT, checksum TEXT)"));
    ASSERT_TRUE(conn->exec(std::string("INSERT INTO schema_migrations VALUES ") + c.insert));
    auto r = read_migration_ledger(*conn, kHistoryStoreLabel);
    EXPECT_EQ(r.has_value(), c.readable);
    if (!r) {
      // The message is the same for every bad row; it names the store but not the faulty field.
      EXPECT_EQ(r.error().message(), "io error: history.db's recorded migration history cannot be read");
      EXPECT_EQ(classify_store_failure(r.error()), StoreFailureClass::LedgerUnreadable);
    }
  }
}

TEST(Store, LedgerOfTheWrongShapeIsUnreadableAndNoLedgerIsNew) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir.path() / "h.db", sqlite::kOpenReadWriteCreate);
  // A database without the ledger table is new, which isn't an error.
  EXPECT_TRUE(read_migration_ledger(*conn, kHistoryStoreLabel));
  // SQLite compares table names without regard to case, so this table is found as the ledger. It
  // lacks applied_on, which makes it unreadable rather than absent.
  ASSERT_TRUE(conn->exec("CREATE TABLE Schema_Migrations (version INTEGER, name TEXT, checksum TEXT)"));
  EXPECT_TRUE(*migration_ledger_exists(*conn));
  auto r = read_migration_ledger(*conn, kHistoryStoreLabel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_unreadable_history(r.error()));
}

TEST(Store, VerdictsOfFailures) {
  EXPECT_EQ(classify_store_failure(quick_check_failed_error("*** in database main ***")), StoreFailureClass::Corrupt);
  EXPECT_EQ(quick_check_failed_error("x").message(), "io error: quick_check failed: x");
  EXPECT_EQ(classify_store_failure(sqlite::failure(sqlite::kNotADb, "file is not a database")),
            StoreFailureClass::Corrupt);
  // A lock held by someone else passes with time and says nothing about the file's content, so it
  // must not lead to a corruption verdict.
  EXPECT_EQ(classify_store_failure(sqlite::failure(sqlite::kBusy, "database is locked")), StoreFailureClass::Other);
  EXPECT_EQ(classify_store_failure(AppError::vault("x")), StoreFailureClass::Other);
  // A look-alike text from outside SQLite is not a corruption verdict.
  EXPECT_FALSE(is_sqlite_corruption(AppError::io(IoError::with_message(IoErrorKind::InvalidData, "malformed"))));
}

TEST(Store, SyncStoreFailuresAreClassifiedFromTheLedger) {
  TempDir dir;
  const auto path = dir.path() / "v" / "sync.db";
  // The returned connection is a temporary and is gone after this statement. The file stays behind
  // with four recorded migrations.
  ASSERT_TRUE(open_store(path, spec_of(kFour)));
  auto newer = open_store(path, spec_of(kThree));
  ASSERT_FALSE(newer);
  // The ledger holds version 4, while kThree ends at 3.
  EXPECT_EQ(classify_sync_store_failure(newer.error(), kThree), SyncStoreFailure::WrittenByNewerBuild);
  // The verdict depends on the known list as well as on the error: with an empty list the same
  // error no longer counts as a newer build.
  EXPECT_EQ(classify_sync_store_failure(newer.error(), {}), SyncStoreFailure::HistoryUntrustworthy);

  {
    auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
    // Version 2 is still recorded, but under a name that differs from the one in kFour.
    ASSERT_TRUE(conn->exec("UPDATE schema_migrations SET name = 'renamed' WHERE version = 2"));
  }
  auto divergent = open_store(path, spec_of(kFour));
  ASSERT_FALSE(divergent);
  EXPECT_EQ(classify_sync_store_failure(divergent.error(), kFour), SyncStoreFailure::HistoryUntrustworthy);
  EXPECT_EQ(classify_sync_store_failure(unreadable_history_error(kSyncStoreLabel), kFour),
            SyncStoreFailure::HistoryUntrustworthy);
  // An error code from SQLite itself isn't a statement about the ledger, so it falls outside the
  // history verdicts.
  EXPECT_EQ(classify_sync_store_failure(sqlite::failure(sqlite::kCorrupt, "x"), kFour), SyncStoreFailure::Other);
  EXPECT_EQ(classify_sync_store_failure(AppError::vault("x"), kFour), SyncStoreFailure::Other);
}

TEST(Store, RandomBytesAreSetAsideAndAFreshStoreAnswers) {
  LogCapture logs;
  TempDir dir;
  const auto path = dir.path() / "v" / "history.db";
  // Random bytes carry no valid database header, so the open below fails as corrupt.
  store_testing::write_file(path, store_testing::random_bytes(8192, 3));
  auto spec = spec_of(kThree, kHistoryStoreLabel);
  auto failed = open_store(path, spec);
  ASSERT_FALSE(failed);
  ASSERT_EQ(classify_store_failure(failed.error()), StoreFailureClass::Corrupt);

  // The quarantine name ends in the clock's seconds. A clock that stands still makes the expected
  // names exact and forces the collision further down.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto first = quarantine_store_file(kHistoryStoreLabel, path, kQuarantineCorrupt, clock);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, fs::path(path.native() + ".corrupt-1700000000"));
  EXPECT_EQ(store_testing::mode_of(*first), 0600u);
  EXPECT_EQ(logs.count("store file quarantined"), 1u);

  // The first file was moved away, so a second broken one is put in its place. Its name for the
  // same second is taken, and the suffix "-2" is added instead of overwriting the first.
  store_testing::write_file(path, store_testing::random_bytes(8192, 4));
  auto second = quarantine_store_file(kHistoryStoreLabel, path, kQuarantineCorrupt, clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, fs::path(path.native() + ".corrupt-1700000000-2"));
  EXPECT_TRUE(fs::exists(*first));

  // With the broken file out of the way the path is free, and the open creates a new store with
  // its three ledger rows.
  auto fresh = open_store(path, spec);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(store_testing::count_rows(*fresh, kMigrationLedgerTable), 3);
}

TEST(Store, QuarantineFailuresLeaveTheFile) {
  TempDir dir;
  const auto path = dir.path() / "account.db";
  EXPECT_FALSE(quarantine_store_file(kAccountStoreLabel, path, kQuarantineCorrupt));  // missing file
  store_testing::write_file(path, "x");
  // Answers as a POSIX call does when the new name exists: -1 with errno set to EEXIST. The search
  // for a free name must then end in an error, not run on, and the store file must stay where it
  // is.
  QuarantineHooks taken{[](const char*, const char*) {
    errno = EEXIST;
    return -1;
  }};
  auto all_taken = quarantine_store_file(kAccountStoreLabel, path, kQuarantineCorrupt, system_clock(), taken);
  ASSERT_FALSE(all_taken);
  // The message shows the path as a hash after "path#".
  EXPECT_NE(all_taken.error().message().find("no free quarantine name near path#"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));
}

TEST(Store, RefusedPermissionChangesAreToleratedWithAWarning) {
  LogCapture logs;
  struct Case {
    IoErrorKind kind;
    bool tolerated;
  };
  for (auto [kind, tolerated] : {Case{IoErrorKind::PermissionDenied, true}, Case{IoErrorKind::ReadOnlyFilesystem, true},
                                 Case{IoErrorKind::NotFound, false}}) {
    // The outcome of the mode change is handed in ready-made, so each kind of refusal can be tried
    // without a file at that path.
    Result<void> change = std::unexpected(AppError::io(IoError::with_message(kind, "refused")));
    EXPECT_EQ(set_store_owner_only("/x/cache.db", "narrow", change).has_value(), tolerated);
  }
  // Only the two tolerated kinds log the warning; NotFound comes back as an error without it.
  EXPECT_EQ(logs.count("the filesystem refuses the store's owner-only mode; continuing anyway"), 2u);
  EXPECT_EQ(logs.count("step=narrow"), 2u);
}

}  // namespace
}  // namespace tovel
