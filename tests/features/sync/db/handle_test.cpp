/*
 * Follows the SyncDb handle from its first open through damage reports, transactions, threads and
 * refused input. An access opens and migrates the vault's store, and the handle then keeps that
 * connection; tests that need the opening checks to run again therefore build a fresh handle on
 * the same root. Raw connections are used beside the handle to tamper with the file or to see what
 * was really committed. Failures are told apart by searching the error for its damage and reseed
 * wrappers, which may occur together or alone.
 */
#include "features/sync/db/sync_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "features/sync/db/damage.hpp"
#include "components/sync_protocol/key_source.hpp"
#include "features/sync/db/schema.hpp"
#include "kernel/store/store.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

using namespace std::chrono_literals;
using sync::find_reseed_required;
using sync::find_store_damage;

// A clock whose monotonic side moves by `step` at every reading, so that an open measured between
// two readings takes exactly `step`.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  // Wall time stays at the epoch; only the monotonic side moves.
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::time_point{}; }
  // The step is added before the reading is returned: with 1200ms the first two readings are
  // 1200ms and 2400ms, which are 1200ms apart.
  std::chrono::steady_clock::time_point steady_now() const override {
    now_ += step_;
    return std::chrono::steady_clock::time_point{now_};
  }

 private:
  std::chrono::milliseconds step_;
  // Mutable because steady_now is const yet has to advance it at each call.
  mutable std::chrono::nanoseconds now_{0};
};

TEST_F(SyncDbTest, FirstAccessCreatesAPrivateMigratedStore) {
  // The directory must not exist yet, so that the modes checked below are the ones the open itself
  // set.
  ASSERT_FALSE(std::filesystem::exists(state_dir()));
  auto id = db_.stored_vault_id(vault_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->has_value());
  EXPECT_EQ(mode_of(state_dir()), 0700u);
  EXPECT_EQ(mode_of(store_path()), 0600u);

  auto conn = open_raw(store_path());
  EXPECT_EQ(ledger_rows(conn), kFullLedger);
  auto clock = conn.prepare("SELECT id, physical, logical FROM sync_register_clock");
  ASSERT_TRUE(clock);
  // A failed step counts as "no row" here and as "a row" in the check after the columns, so an
  // error fails both and only exactly one clean row passes.
  ASSERT_TRUE(clock->step().value_or(false));
  EXPECT_EQ(clock->column_int(0), 0);
  EXPECT_EQ(clock->column_int(1), 0);
  EXPECT_EQ(clock->column_int(2), 0);
  EXPECT_FALSE(clock->step().value_or(true));
  ASSERT_EQ(existing_tables(conn).size(), 25u);
  // Migrating seeds a single row, the register clock at zero, so that table is left out of the
  // emptiness check.
  for (std::string_view table : sync::sync_db_tables()) {
    if (table != "sync_register_clock") {
      EXPECT_EQ(count_rows(conn, table), 0) << table;
    }
  }
}

TEST_F(SyncDbTest, SecondAccessKeepsTheConnectionAndLogsNothing) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  ASSERT_TRUE(db_.holds_connection(vault_));
  // With the file gone, only the connection held from the first access can answer, and a second
  // open would have made a new file.
  std::filesystem::remove(store_path());
  // Capturing starts after the first access, whose own opening line would otherwise be counted.
  testing::LogCapture logs;
  auto again = db_.stored_vault_id(vault_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  EXPECT_EQ(logs.count("sync store"), 0u);
}

TEST_F(SyncDbTest, AnExistingStoreIsNarrowedToOwnerOnly) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  std::filesystem::permissions(store_path(), std::filesystem::perms(0644));
  // The first handle already holds its connection, so a new handle is needed to go through the
  // open that tightens the mode.
  SyncDb fresh(root_.path(), exhaustion_, false);
  ASSERT_TRUE(fresh.stored_vault_id(vault_));
  EXPECT_EQ(mode_of(store_path()), 0600u);
}

TEST_F(SyncDbTest, RandomBytesAreDamageThatNeedsAReseedAndStayInPlace) {
  std::string garbage(4096, '\0');
  // A fixed pattern keeps the run repeatable. It starts 7, 138, 18, which is not the header SQLite
  // looks for, so the file is refused as not being a database.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  write_file(store_path(), garbage);

  // The second attempt shows that the first neither kept a connection nor changed the file: the
  // same verdict comes back from the same bytes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto id = db_.stored_vault_id(vault_);
    ASSERT_FALSE(id);
    EXPECT_NE(find_store_damage(id.error()), nullptr) << id.error().debug();
    EXPECT_NE(find_reseed_required(id.error()), nullptr) << id.error().debug();
    // The damage wrapper shows its inner error's text inside the `Io` display.
    EXPECT_EQ(id.error().message(),
              "io error: io error: this vault's sync data can't be used. Rebuild sync state: io error: file is not a "
              "database");
    EXPECT_FALSE(db_.holds_connection(vault_));
    EXPECT_EQ(read_file(store_path()), garbage);
    // A single directory entry means that no journal, backup or renamed copy was left beside the
    // store.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_dir()), {}), 1);
  }
  // The failed open kept nothing: once the file is replaced, the next access opens afresh.
  std::filesystem::remove(store_path());
  EXPECT_TRUE(db_.stored_vault_id(vault_));
}

TEST_F(SyncDbTest, ALedgerThatCannotBeTrustedNeedsAReseedButIsNotDamage) {
  struct Case {
    const char* name;
    const char* tamper;
    SyncStoreFailure verdict;
    const char* inner;  // the reseed's inner display, when fixed
  };
  // Each statement leaves the file a valid database and spoils only what the ledger says, which is
  // why a reseed is asked for without damage being reported. Version 1000 stands for a migration
  // this build does not have, and 'yesterday' is not a readable timestamp.
  const Case cases[] = {
      {"a migration of a newer build",
       "INSERT INTO schema_migrations (version, name, applied_on, checksum) "
       "VALUES (1000, 'later', '2026-01-01T00:00:00Z', '1')",
       SyncStoreFailure::WrittenByNewerBuild, nullptr},
      {"an applied migration renamed", "UPDATE schema_migrations SET name = 'other' WHERE version = 2",
       SyncStoreFailure::HistoryUntrustworthy, nullptr},
      {"an unreadable row", "UPDATE schema_migrations SET applied_on = 'yesterday' WHERE version = 1",
       SyncStoreFailure::HistoryUntrustworthy, "io error: sync.db's recorded migration history cannot be read"},
  };
  for (const Case& c : cases) {
    // A root for each case keeps one case's tampered ledger away from the next.
    testing::TempDir root("tovel-syncdb");
    SyncDb first(root.path(), exhaustion_, false);
    ASSERT_TRUE(first.stored_vault_id(vault_));
    {
      // The block closes this raw connection before the fresh handle opens the store.
      auto conn = open_raw(root.path() / vault_ / "sync.db");
      ASSERT_TRUE(conn.exec(c.tamper)) << c.name;
    }
    SyncDb fresh(root.path(), exhaustion_, false);
    auto id = fresh.stored_vault_id(vault_);
    ASSERT_FALSE(id) << c.name;
    const AppError* reseed = find_reseed_required(id.error());
    ASSERT_NE(reseed, nullptr) << c.name;
    EXPECT_EQ(find_store_damage(id.error()), nullptr) << c.name;
    // The verdict is worked out from the returned error together with the migrations this build
    // knows, not from a second look at the file.
    EXPECT_EQ(classify_sync_store_failure(id.error(), sync::sync_db_migrations()), c.verdict) << c.name;
    if (c.inner) {
      EXPECT_EQ(reseed->message(), c.inner) << c.name;
    }
  }
}

TEST_F(SyncDbTest, AFailedQuickCheckIsDamage) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  exec_on(db_, vault_, "INSERT INTO page_registry (path, page_id) VALUES ('a.md', x'01')");
  std::int64_t root_page = 0, page_size = 0;
  {
    auto conn = open_raw(store_path());
    // Both numbers come from the store itself, so the byte offset computed later does not depend
    // on an assumed page size or table order.
    auto stmt = conn.prepare("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                             "WHERE name = 'page_registry'");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    root_page = stmt->column_int(0);
    page_size = stmt->column_int(1);
  }
  // Page 1 holds the file header and the schema table; spoiling it would stop the store from being
  // read before the check could run.
  ASSERT_GT(root_page, 1);
  // An invalid b-tree page type on the table's root page: the schema still reads, the check does not.
  std::string bytes = read_file(store_path());
  // Pages are numbered from 1, so page N starts at (N - 1) * page_size: root page 5 with 4096-byte
  // pages would start at 16384. The first byte there is the b-tree page type.
  bytes[static_cast<std::size_t>((root_page - 1) * page_size)] = 0x01;
  write_file(store_path(), bytes);

  SyncDb fresh(root_.path(), exhaustion_, false);
  auto id = fresh.stored_vault_id(vault_);
  ASSERT_FALSE(id);
  EXPECT_NE(find_store_damage(id.error()), nullptr);
  const AppError* reseed = find_reseed_required(id.error());
  ASSERT_NE(reseed, nullptr);
  EXPECT_TRUE(reseed->message().starts_with("io error: quick_check failed: ")) << reseed->message();
  // The refused open must leave the damaged file byte for byte as it was.
  EXPECT_EQ(read_file(store_path()), bytes);
}

TEST_F(SyncDbTest, DanglingForeignKeysAfterMigratingAreDamage) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  {
    auto conn = open_raw(store_path());
    // With enforcement off on this connection SQLite accepts a row whose parent is missing; with
    // it on the insert would fail and there would be nothing to find.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = 0"));
    ASSERT_TRUE(conn.exec("INSERT INTO sync_asset_intents (path, asset) VALUES ('a.png', x'01')"));
  }
  // The first handle has already applied the migrations, so this shows that the foreign-key check
  // also runs on an open with nothing left to migrate.
  SyncDb fresh(root_.path(), exhaustion_, false);
  auto id = fresh.stored_vault_id(vault_);
  ASSERT_FALSE(id);
  ASSERT_NE(find_store_damage(id.error()), nullptr);
  const AppError* reseed = find_reseed_required(id.error());
  ASSERT_NE(reseed, nullptr);
  EXPECT_EQ(reseed->message(), "io error: sync store migration left 1 dangling foreign-key rows");
}

TEST_F(SyncDbTest, AReadOnlyHandleNeverCreatesOrMigrates) {
  SyncDb read_only(root_.path(), exhaustion_, true);
  auto missing = read_only.stored_vault_id(vault_);
  ASSERT_FALSE(missing);
  // The SQLite code must still be found in the error, since it is what tells a missing file from a
  // broken one.
  EXPECT_EQ(sqlite::primary_code_of(missing.error()), sqlite::kCantOpen);
  EXPECT_EQ(find_reseed_required(missing.error()), nullptr);  // a read-only open's error comes as it is
  EXPECT_FALSE(std::filesystem::exists(store_path()));

  // Unlike stored_vault_id, this call takes a missing store as "no identity yet" and succeeds with
  // an empty optional.
  auto summary = read_only.identity_summary(vault_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_FALSE(summary->has_value());
  EXPECT_FALSE(read_only.holds_connection(vault_));
  EXPECT_FALSE(std::filesystem::exists(state_dir()));

  // A store at version 1 only stays at version 1 under a read-only handle.
  std::filesystem::create_directories(state_dir());
  {
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(conn);
    // Only the first migration is applied, which leaves a store that a writable handle would bring
    // up to date.
    ASSERT_TRUE(run_migrations(*conn, sync::sync_db_migrations().first(1)));
  }
  auto id = read_only.stored_vault_id(vault_);
  ASSERT_TRUE(id) << id.error().message();
  auto conn = open_raw(store_path());
  EXPECT_EQ(ledger_rows(conn), std::vector<std::string>{"V1__sync"});
}

TEST_F(SyncDbTest, OpenIfPresentOnAMissingStoreAnswersEmptyAndKeepsNothing) {
  // This handle may create stores, yet this call must not: asking for a summary opens a store only
  // if one is already there.
  auto summary = db_.identity_summary(vault_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_FALSE(summary->has_value());
  EXPECT_FALSE(db_.holds_connection(vault_));
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST(SyncDbOpenLog, SlowFirstOpensWarnAndQuickOnesOnlyDebug) {
  struct Case {
    std::chrono::milliseconds took;
    std::size_t warnings;
    std::size_t debugs;
  };
  // 1200ms has to warn and 400ms has to stay at debug, so the limit lies between the two. Each
  // open logs one of the lines and not both.
  for (const Case& c : {Case{1200ms, 1, 0}, Case{400ms, 0, 1}}) {
    testing::TempDir root("tovel-syncdb");
    SteppingClock clock(c.took);
    // The clock is declared before the handle that reads it, so it is destroyed after it.
    SyncDb db(root.path(), std::make_shared<ExhaustionState>(), false, clock);
    testing::LogCapture logs;
    ASSERT_TRUE(db.stored_vault_id("v"));
    const auto slow = logs.matching("a vault's first sync store open was slow; every vault's sync calls waited on it");
    const auto quick = logs.matching("opened a vault's sync store");
    EXPECT_EQ(slow.size(), c.warnings);
    EXPECT_EQ(quick.size(), c.debugs);
    // Picks the line this case expects; the check that follows guards the index into it if nothing
    // was logged.
    const auto& line = c.warnings ? slow : quick;
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line[0].find("elapsed_ms=" + std::to_string(c.took.count())), std::string::npos) << line[0];
    EXPECT_NE(line[0].find("vault_id=v"), std::string::npos) << line[0];
  }
}

TEST_F(SyncDbTest, AFullDiskMarksTheDataRootAndTheNextWriteClearsIt) {
  ASSERT_TRUE(db_.stored_vault_id(vault_));
  // This limit belongs to a connection and is not saved in the file, so it has to be set through
  // the handle's own connection to affect its writes.
  exec_on(db_, vault_, "PRAGMA max_page_count = 1");  // below the store's size: every growth fails
  sync::IdentityRoot root;
  // 64 KiB needs at least 16 pages of 4096 bytes, more than the capped store can take in without
  // growing.
  root.wrapped_root = Bytes(64 * 1024, 0x5a);
  auto full = db_.write_identity_root(vault_, root);
  ASSERT_FALSE(full);
  EXPECT_TRUE(error_is_disk_full(full.error())) << full.error().debug();
  EXPECT_TRUE(exhaustion_->data_root_full());

  // A successful write that changes nothing reports nothing.
  exec_on(db_, vault_, "PRAGMA max_page_count = 1000000");
  // Sync is already off, so this write succeeds without changing a row. That proves nothing about
  // free space, and the full mark has to stay.
  ASSERT_TRUE(db_.set_sync_enabled(vault_, false));
  EXPECT_TRUE(exhaustion_->data_root_full());

  // The same root that was refused now goes in, and a write that really stores something is what
  // clears the mark.
  ASSERT_TRUE(db_.write_identity_root(vault_, root));
  EXPECT_FALSE(exhaustion_->data_root_full());
}

TEST_F(SyncDbTest, AFailedWriteRollsBackItsWholeTransaction) {
  // The first insert succeeds by itself, so finding no rows afterwards proves that the error
  // returned by the second one undid it.
  auto r = db_.write(vault_, [](sqlite::Connection& conn) -> Result<void> {
    if (auto ok = conn.exec("INSERT INTO sync_declined (page) VALUES (x'01')"); !ok) return ok;
    return conn.exec("INSERT INTO sync_declined (page) VALUES (x'01')");  // the key refuses it
  });
  ASSERT_FALSE(r);
  // A separate connection sees only committed rows, so it cannot mistake pending work in the
  // handle for stored data.
  auto conn = open_raw(store_path());
  EXPECT_EQ(count_rows(conn, "sync_declined"), 0);
}

// Declined-page rows counted through the handle, as a read joins whatever scope is open.
std::int64_t declined_rows(SyncDb& db, std::string_view vault) {
  auto n = db.read(vault, [](sqlite::Connection& conn) -> Result<std::int64_t> {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM sync_declined");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return stmt->column_int(0);
  });
  // A failed read becomes -1, which no real count can equal, so it cannot pass for an empty table.
  return n ? *n : -1;
}

// The page is the table's key, so a second call with the same hex is refused. The tests use that
// as a write that fails on demand.
Result<void> decline(SyncDb& db, std::string_view vault, std::string_view page_hex) {
  return db.write(vault, [&](sqlite::Connection& conn) {
    // The hex is pasted into a blob literal and needs an even number of digits.
    return conn.exec("INSERT INTO sync_declined (page) VALUES (x'" + std::string(page_hex) + "')");
  });
}

TEST_F(SyncDbTest, AReadScopeHoldsOneTransactionAcrossItsReads) {
  // This first write makes the store and its tables, which the raw connection below relies on.
  ASSERT_TRUE(db_.set_sync_enabled(vault_, false));
  auto other = open_raw(store_path());
  // Without a wait the second writer fails at once when locked out. The lock is held by this same
  // thread, so waiting could never help.
  ASSERT_TRUE(other.set_busy_timeout(0));
  const auto other_writes = [&](std::string_view page_hex) {
    return bool(other.exec("INSERT INTO sync_declined (page) VALUES (x'" + std::string(page_hex) + "')"));
  };
  // Without a scope each read ends its own transaction: another writer gets in between.
  EXPECT_EQ(declined_rows(db_, vault_), 0);
  EXPECT_TRUE(other_writes("01"));
  EXPECT_EQ(declined_rows(db_, vault_), 1);

  std::vector<std::int64_t> seen;
  // Expected trace: the first read sees 1 row and takes the lock, the other writer is refused (0),
  // and the second read still sees 1.
  auto scoped = db_.read_batch(vault_, [&]() -> Result<void> {
    seen.push_back(declined_rows(db_, vault_));
    seen.push_back(other_writes("02") ? 1 : 0);  // the scope's read lock keeps the writer out
    // A refused insert may or may not leave a transaction open, and ROLLBACK is itself an error
    // when none is.
    if (other.in_transaction()) (void)other.exec("ROLLBACK");
    seen.push_back(declined_rows(db_, vault_));
    return {};
  });
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_TRUE(other_writes("03")) << "the scope ended with its work";
  // Pages 01 and 03 are there; 02 was refused inside the scope and left nothing.
  EXPECT_EQ(declined_rows(db_, vault_), 2);
}

TEST_F(SyncDbTest, AReadScopeKeepsItsWritesWhateverItsWorkAnswersAndJoinsAnOpenBatch) {
  // A write inside a read scope stays when the work then fails; a failing write goes alone.
  auto scoped = db_.read_batch(vault_, [&]() -> Result<void> {
    if (auto r = decline(db_, vault_, "01"); !r) return r;
    // The refused duplicate must undo only itself, leaving the first insert in place and the scope
    // usable.
    EXPECT_FALSE(decline(db_, vault_, "01"));  // the key refuses it
    return std::unexpected(AppError::sync("the work failed"));
  });
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().message(), "sync error: the work failed");
  auto conn = open_raw(store_path());
  // Page 01 is committed although the work returned an error: a read scope, unlike a batch, does
  // not roll back on failure.
  EXPECT_EQ(count_rows(conn, "sync_declined"), 1);

  // Inside a batch the scope is the batch's: it commits nothing, and the batch's failure undoes
  // what was written before it.
  std::int64_t inside = -1;
  auto batched = db_.batch(vault_, [&]() -> Result<void> {
    if (auto r = decline(db_, vault_, "02"); !r) return r;
    auto read = db_.read_batch(vault_, [&]() -> Result<void> {
      inside = declined_rows(db_, vault_);
      return {};
    });
    if (!read) return read;
    return std::unexpected(AppError::sync("the batch failed"));
  });
  ASSERT_FALSE(batched);
  // Inside the batch the read sees the committed 01 and the still uncommitted 02. After the batch
  // fails only 01 is left, which also shows that the inner scope did not commit on its way out.
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(count_rows(conn, "sync_declined"), 1);
}

TEST_F(SyncDbTest, ABatchKeepsEveryJoinedWriteThatWentThroughAroundTheRefusedOnes) {
  // Each joined write marks its own savepoint, so refused writes in any order undo only
  // themselves, again and again within one batch, and nested writes release with their own.
  std::vector<bool> went;
  auto batched = db_.batch(vault_, [&]() -> Result<void> {
    // A page goes in the first time and is refused on each repeat, so these six calls give true,
    // false, true, false, false, true.
    for (std::string_view page : {"01", "01", "02", "02", "02", "03"}) went.push_back(bool(decline(db_, vault_, page)));
    // Two levels deep: the repeat of 04 is undone alone, its refusal is not returned, and so 04
    // and 05 are kept with the outer write.
    auto nested = db_.write(vault_, [&](sqlite::Connection&) -> Result<void> {
      if (auto r = decline(db_, vault_, "04"); !r) return r;
      EXPECT_FALSE(decline(db_, vault_, "04"));
      return decline(db_, vault_, "05");
    });
    went.push_back(bool(nested));
    // Here the refusal is returned, so the outer write fails and takes its own earlier insert with
    // it, while the batch goes on.
    auto undone = db_.write(vault_, [&](sqlite::Connection&) -> Result<void> {
      if (auto r = decline(db_, vault_, "06"); !r) return r;
      return decline(db_, vault_, "01");  // refused: "06" goes with it
    });
    went.push_back(bool(undone));
    return {};
  });
  ASSERT_TRUE(batched) << batched.error().message();
  EXPECT_EQ(went, (std::vector<bool>{true, false, true, false, false, true, true, false}));
  auto conn = open_raw(store_path());
  // The five are pages 01 to 05; each refused repeat and the undone 06 left no row.
  EXPECT_EQ(count_rows(conn, "sync_declined"), 5);
  auto row = conn.prepare("SELECT count(*) FROM sync_declined WHERE page = x'06'");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step());
  EXPECT_EQ(row->column_int(0), 0);
}

TEST_F(SyncDbTest, ThreadsShareOneConnectionPerVault) {
  constexpr int kThreads = 4, kWrites = 25;
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so the counters need no lock and are read only after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes its variable while threads
    // are already running.
    threads.emplace_back([&, t] {
      const std::string vault = t % 2 == 0 ? "even" : "odd";
      for (int i = 0; i < kWrites; ++i) {
        PageId page{};
        // Thread and turn together make every page id distinct, so no write replaces another: two
        // threads with 25 writes each leave 50 rows in a vault.
        page[0] = static_cast<std::uint8_t>(t);
        page[1] = static_cast<std::uint8_t>(i);
        if (!db_.store_frontier(vault, page, vv({{static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(i)}}))) {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  for (std::string_view vault : {"even", "odd"}) {
    auto conn = open_raw(root_.path() / vault / "sync.db");
    EXPECT_EQ(count_rows(conn, "sync_frontier"), 2 * kWrites) << vault;
    // Two threads race to open each vault first; a complete ledger without repeats shows that the
    // migrations were applied once.
    EXPECT_EQ(ledger_rows(conn), kFullLedger) << vault;
  }
}

TEST_F(SyncDbTest, AHolderThatThrowsPoisonsTheLock) {
  // The exception passes through run to the caller, and the lock it left behind is marked as
  // poisoned.
  EXPECT_THROW((void)db_.run(vault_, SyncDb::Access::Read,
                             [](sqlite::Connection&) -> Result<void> { throw std::runtime_error("midway"); }),
               std::runtime_error);
  // The throwing call only read, yet later access is refused as well, because the handle cannot
  // tell how far an interrupted holder got.
  auto next = db_.stored_vault_id(vault_);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "io error: sync-db lock poisoned");
}

TEST_F(SyncDbTest, ABadVaultIdIsRefusedUnmarked) {
  // As path parts the first two would name the data root itself, the third its parent and the last
  // a nested directory, so none names a vault's own folder.
  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    auto id = db_.stored_vault_id(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().message(), "vault error: unknown vault: " + std::string(bad));
    // A reseed could not cure a wrong id, so the error must not ask for one.
    EXPECT_EQ(find_reseed_required(id.error()), nullptr);
  }
}

TEST(SyncDbPaths, ARelativeDataRootIsRefusedBeforeAnythingIsMade) {
  SyncDb db("relative-root", std::make_shared<ExhaustionState>(), false);
  auto id = db.stored_vault_id("v");
  ASSERT_FALSE(id);
  ASSERT_NE(id.error().find_io_error(), nullptr);
  EXPECT_EQ(id.error().find_io_error()->kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(std::filesystem::exists("relative-root"));
  // A relative root is an error here too, and is not taken for a store that is merely missing.
  auto summary = db.identity_summary("v");
  EXPECT_FALSE(summary);
}

TEST_F(SyncDbTest, QueryBlobByPathChecksItsParameterAndColumnType) {
  // SQLite keeps 'text' as text whatever the column is meant to hold, which gives the type check
  // something to refuse.
  exec_on(db_, vault_,
          "INSERT INTO sync_page_registers (path, blob) VALUES ('a.md', x'0102'), ('b.md', 'text'), ('c.md', x'')");
  constexpr std::string_view kSql = "SELECT blob FROM sync_page_registers WHERE path = ?1";
  auto a = db_.query_blob_by_path(vault_, kSql, "a.md");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, Bytes({1, 2}));
  auto empty = db_.query_blob_by_path(vault_, kSql, "c.md");
  ASSERT_TRUE(empty);
  // A zero-length blob is a value that is present, unlike the empty optional that a missing row
  // gives.
  EXPECT_EQ(*empty, Bytes());
  auto none = db_.query_blob_by_path(vault_, kSql, "missing.md");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto text = db_.query_blob_by_path(vault_, kSql, "b.md");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("invalid column type Text"), std::string::npos) << text.error().message();
  // Comparing ?1 with itself keeps the single parameter in use, so the query gets as far as
  // returning NULL. That is refused as a wrong type and not treated as a missing row.
  auto null = db_.query_blob_by_path(vault_, "SELECT NULL WHERE ?1 = ?1", "a.md");
  ASSERT_FALSE(null);
  EXPECT_NE(null.error().message().find("invalid column type Null"), std::string::npos) << null.error().message();
  // The call supplies one path, so a statement with a second placeholder is refused instead of
  // running with it unbound.
  auto two = db_.query_blob_by_path(vault_, "SELECT blob FROM sync_page_registers WHERE path = ?1 OR path = ?2", "a.md");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("invalid parameter count"), std::string::npos) << two.error().message();
}

TEST(SyncStoreDamage, MarkingFindsCorruptionByTypeAndWrapsOnce) {
  const AppError corrupt = sqlite::failure(sqlite::kCorrupt, "database disk image is malformed");
  const AppError not_a_db = sqlite::failure(sqlite::kNotADb, "file is not a database");
  const AppError plain = sqlite::failure(sqlite::kBusy, "database is locked");
  const AppError conflict = migration_conflict_error({MigrationConflictKind::Missing, 4, "later"});
  struct Case {
    const char* name;
    AppError error;
    bool damage;
    bool reseed;
  };
  // The SQLite code decides, even under a reseed wrapper, and wording does not: the last case says
  // "store damage" and stays unmarked. Marking adds only the damage wrapper, so a reseed is found
  // afterwards only where one was there before.
  const Case cases[] = {
      {"corrupt", corrupt, true, false},
      {"not a database", not_a_db, true, false},
      {"busy", plain, false, false},
      {"reseed around corrupt", sync::reseed_required(corrupt), true, true},
      {"reseed around a refused migration", sync::reseed_required(conflict), false, true},
      {"reseed around busy", sync::reseed_required(plain), false, true},
      {"sync text", AppError::sync("store damage"), false, false},
  };
  for (const Case& c : cases) {
    const AppError marked = sync::mark_sync_store_damage(c.error);
    EXPECT_EQ(find_store_damage(marked) != nullptr, c.damage) << c.name;
    EXPECT_EQ(find_reseed_required(marked) != nullptr, c.reseed) << c.name;
    // Damage shows its inner error's text, as the payload of an `Io` error.
    EXPECT_EQ(marked.message(), c.damage ? "io error: " + c.error.message() : c.error.message()) << c.name;
    // Marking an already marked error must change nothing, or errors that pass through several
    // layers would collect wrappers.
    EXPECT_EQ(sync::mark_sync_store_damage(marked), marked) << c.name;
    if (c.damage) {
      // The wrapper holds the whole error it was given, including a reseed wrapper where there was
      // one.
      EXPECT_EQ(*find_store_damage(marked), c.error) << c.name;
      EXPECT_TRUE(marked.debug().find("StoreDamage(") != std::string::npos) << marked.debug();
    }
  }
  const AppError reseed = sync::reseed_required(corrupt);
  EXPECT_EQ(reseed.message(),
            "io error: this vault's sync data can't be used. Rebuild sync state: io error: database disk image is malformed");
  // The SQLite failure stays reachable through both wrappers.
  EXPECT_EQ(sqlite::primary_code_of(sync::mark_sync_store_damage(reseed)), sqlite::kCorrupt);
}

TEST(SyncKeySource, OnlyDerivedIsKnown) {
  ASSERT_TRUE(sync::parse_key_source("derived"));
  EXPECT_EQ(*sync::parse_key_source("derived"), sync::KeySource::Derived);
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The match is exact: a capital letter, a trailing space and an empty text are all refused, and
  // the quotes in the message make that space visible.
  for (const Case& c : {Case{"Derived", "io error: unknown key source \"Derived\""},
                        Case{"", "io error: unknown key source \"\""},
                        Case{"derived ", "io error: unknown key source \"derived \""},
                        Case{"kit", "io error: unknown key source \"kit\""}}) {
    auto parsed = sync::parse_key_source(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
    ASSERT_NE(parsed.error().io_error(), nullptr);
    EXPECT_EQ(parsed.error().io_error()->kind, IoErrorKind::Other);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
