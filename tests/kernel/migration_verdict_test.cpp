/*
 * Builds real SQLite files in temporary folders and checks how their recorded migrations are
 * judged against a list. A table row migrates a file with one list, may alter its ledger with raw
 * SQL, then reopens it read-only and judges it, possibly against a different list. A missing or
 * malformed ledger is still a successful call with its own verdict kind, while a file of random
 * bytes yields an error instead.
 */
#include "kernel/store/migration_verdict.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel/store/store.hpp"
#include "store_support.hpp"

namespace tovel {
namespace {

using store_testing::TempDir;

constexpr std::array<Migration, 3> kThree{{
    {1, "first", "CREATE TABLE a (x INTEGER)"},
    {2, "second", "CREATE TABLE b (x INTEGER)"},
    {3, "third", "CREATE TABLE c (x INTEGER)"},
}};
// A view of the first two entries of kThree, so versions 1 and 2 are identical in both lists and
// only version 3 can make a verdict differ.
const std::span<const Migration> kTwo(kThree.data(), 2);

struct VerdictCase {
  const char* name;
  std::span<const Migration> applied_with;  // migrated with this list first (empty: not migrated)
  const char* damage;                       // SQL run afterwards, or null
  std::span<const Migration> judged_with;
  MigrationVerdict expected;
};

TEST(MigrationVerdict, LedgerAgainstTheBuildsList) {
  // The number beside the kind is the highest version in the ledger, not in the list: the newer
  // store reports 3 though kTwo ends at 2. Deleting version 2 also still reports 3, so the hole
  // has to be found by comparing rows, not by comparing maxima.
  const VerdictCase cases[] = {
      {"all recorded", kThree, nullptr, kThree, {MigrationVerdictKind::Matching, 3}},
      {"older store", kTwo, nullptr, kThree, {MigrationVerdictKind::WillMigrate, 2}},
      {"empty file", {}, nullptr, kThree, {MigrationVerdictKind::WillMigrate, 0}},
      {"newer store", kThree, nullptr, kTwo, {MigrationVerdictKind::Mismatch, 3}},
      {"renamed migration", kThree, "UPDATE schema_migrations SET name = 'other' WHERE version = 2", kThree,
       {MigrationVerdictKind::Mismatch, 3}},
      {"other checksum", kThree, "UPDATE schema_migrations SET checksum = '7' WHERE version = 1", kThree,
       {MigrationVerdictKind::Mismatch, 3}},
      {"plus-signed checksum", kThree,
       "UPDATE schema_migrations SET checksum = '+' || checksum WHERE version = 1", kThree,
       {MigrationVerdictKind::Matching, 3}},
      {"hole below the highest", kThree, "DELETE FROM schema_migrations WHERE version = 2", kThree,
       {MigrationVerdictKind::Mismatch, 3}},
      {"empty ledger", kThree, "DELETE FROM schema_migrations", kThree, {MigrationVerdictKind::WillMigrate, 0}},
      {"bad row", kThree, "UPDATE schema_migrations SET applied_on = 'yesterday' WHERE version = 1", kThree,
       {MigrationVerdictKind::LedgerUnreadable, 0}},
      {"ledger gone", kThree, "DROP TABLE schema_migrations", kThree, {MigrationVerdictKind::NoLedger, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "s.db";
    {
      // This connection lives only in the inner block, so the writing handle is gone before the
      // file is opened read-only. With an empty applied_with, no ledger table is created by
      // run_migrations.
      auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
      ASSERT_TRUE(conn);
      if (!c.applied_with.empty()) {
        ASSERT_TRUE(run_migrations(*conn, c.applied_with));
      }
      if (c.damage != nullptr) {
        ASSERT_TRUE(conn->exec(c.damage));
      }
    }
    auto conn = open_store_read_only(path);
    ASSERT_TRUE(conn) << conn.error().message();
    auto verdict = store_migration_verdict(*conn, kHistoryStoreLabel, c.judged_with);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(verdict->kind, c.expected.kind);
    EXPECT_EQ(verdict->highest_recorded, c.expected.highest_recorded);
  }
}

TEST(MigrationVerdict, AnUnexaminableFileIsAnError) {
  TempDir dir;
  const auto path = dir.path() / "s.db";
  store_testing::write_file(path, store_testing::random_bytes(4096, 9));
  auto conn = open_store_read_only(path);
  // Opening succeeds even on random bytes; the corruption surfaces when the verdict first has to
  // read the database.
  ASSERT_TRUE(conn);
  auto verdict = store_migration_verdict(*conn, kHistoryStoreLabel, kThree);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(is_sqlite_corruption(verdict.error())) << verdict.error().message();
}

TEST(MigrationVerdict, HighestVersionOfAList) {
  EXPECT_EQ(highest_migration_version(kThree), 3);
  EXPECT_EQ(highest_migration_version(kTwo), 2);
  // An empty list gives 0, the same number an empty ledger reports.
  EXPECT_EQ(highest_migration_version({}), 0);
}

}  // namespace
}  // namespace tovel
