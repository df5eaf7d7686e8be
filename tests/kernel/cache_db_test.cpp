/*
 * Runs the cache database through creation, migration, corruption, lock contention and disposal,
 * using real SQLite files in temporary folders. Some tests open a file directly with
 * open_cache_db, while others pass work to with_conn_recovering, which can rebuild the file from
 * the vault's notes and run the work again. The main distinction is which faults permit replacing
 * the file: random bytes and an unknown ledger version do, whereas a lock, a full disk or a failed
 * migration does not. Log messages, ledger rows and marker rows show which way was taken.
 */
#include "kernel/store/cache_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/store.hpp"
#include "store_support.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using store_testing::LogCapture;
using store_testing::TempDir;

constexpr std::string_view kVault = "0123456789abcdef";

// Members are initialised in declaration order, and the cache's initialiser reads data, exhaustion
// and index, so cache must stay last. The index is shared with the cache, which lets a test read
// how many rebuilds the cache asked for. The 50 ms timeout keeps any wait for a lock short.
struct CacheFixture {
  TempDir data;
  TempDir vault;
  std::shared_ptr<store_testing::PagesIndex> index = std::make_shared<store_testing::PagesIndex>();
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  CacheDb cache{data.path(), exhaustion, index, CacheOpenOptions{.busy_timeout_ms = 50}};
  // Must match the layout the cache uses, a folder per vault id under the data folder, because
  // tests plant files here before the cache has run and look for them afterwards.
  fs::path db() const { return data.path() / kVault / "cache.db"; }
};

TEST(CacheDb, FirstUseCreatesAPrivateMigratedFile) {
  CacheFixture f;
  auto r = f.cache.with_conn_recovering(kVault, f.vault.path(), [](sqlite::Connection& conn) -> Result<void> {
    // The ledger gets a row for each migration applied, so adding a migration changes this number
    // here and in ConflictingLedgerIsRebuilt.
    EXPECT_EQ(store_testing::count_rows(conn, kMigrationLedgerTable), 12);
    // The full-text table answers.
    return conn.exec("INSERT INTO blocks_fts(blocks_fts) VALUES('delete-all')");
  });
  ASSERT_TRUE(r) << r.error().message();
  // Access is for the owner alone, on the folder as well as on the file.
  EXPECT_EQ(store_testing::mode_of(f.db().parent_path()), 0700u);
  EXPECT_EQ(store_testing::mode_of(f.db()), 0600u);
  // The id becomes a folder name, so one containing a slash would name a nested path. The callback
  // would succeed, which means the refusal comes from the id check.
  auto bad = f.cache.with_conn_recovering("a/b", f.vault.path(), [](sqlite::Connection&) -> Result<void> { return {}; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "vault error: unknown vault: a/b");
}

TEST(CacheDb, RandomBytesAreReplacedByAFreshFile) {
  LogCapture logs;
  CacheFixture f;
  // Random bytes do not start with the SQLite file header, so the file cannot be read as a
  // database at all.
  store_testing::write_file(f.db(), store_testing::random_bytes(8192, 9));
  auto conn = open_cache_db(f.db());
  ASSERT_TRUE(conn) << conn.error().message();
  // Counting a table of the schema proves that the replacement was migrated as well as created.
  EXPECT_EQ(store_testing::count_rows(*conn, "pages"), 0);
  EXPECT_EQ(logs.count("cache DB corrupt or unmigratable; recreating"), 1u);
}

TEST(CacheDb, UnusableFilesAreLeftInPlace) {
  // Locked by another connection for longer than the busy timeout.
  {
    LogCapture logs;
    CacheFixture f;
    // Creates the migrated file first, since the holder's insert needs the view_state table. The
    // returned connection is a temporary and closes at the end of the statement.
    ASSERT_TRUE(open_cache_db(f.db()));
    auto holder = sqlite::Connection::open(f.db(), sqlite::kOpenReadWrite);
    // The transaction stays open across the next open, so that one waits out its 50 ms and answers
    // kBusy.
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; INSERT INTO view_state VALUES ('a', 'b')"));
    auto r = open_cache_db(f.db(), CacheOpenOptions{.busy_timeout_ms = 50});
    ASSERT_FALSE(r);
    EXPECT_EQ(sqlite::primary_code_of(r.error()), sqlite::kBusy);
    EXPECT_EQ(logs.count("cache DB unusable and NOT rebuildable-class; leaving it in place"), 1u);
    // The holder must come through undisturbed: it can still commit and read back its own row.
    ASSERT_TRUE(holder->exec("COMMIT"));
    EXPECT_EQ(store_testing::count_rows(*holder, "view_state"), 1);
  }
  // A migration that fails without corruption keeps the file (and its transcription queue).
  {
    CacheFixture f;
    fs::create_directories(f.db().parent_path());
    auto raw = sqlite::Connection::open(f.db(), sqlite::kOpenReadWriteCreate);
    // The file is sound SQLite but already has a table that a migration trips over. That is an
    // ordinary SQL error and not damage.
    ASSERT_TRUE(raw->exec("CREATE TABLE audio_position (path TEXT)"));
    raw->close();
    auto r = open_cache_db(f.db());
    ASSERT_FALSE(r);
    auto check = sqlite::Connection::open(f.db(), sqlite::kOpenReadWrite);
    EXPECT_EQ(store_testing::count_rows(*check, "audio_position"), 0);  // still the old table
  }
  // Disk full during the migrations: not rebuildable.
  {
    CacheFixture f;
    fs::create_directories(f.db().parent_path());
    auto raw = sqlite::Connection::open(f.db(), sqlite::kOpenReadWriteCreate);
    // SQLite keeps this limit per connection and not in the file, so the migrations have to run on
    // this very connection, which is why migrate_cache_db is called directly. Two pages cannot
    // hold the schema.
    ASSERT_TRUE(raw->exec("PRAGMA max_page_count = 2"));
    auto m = migrate_cache_db(*raw);
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().rebuildable);
    EXPECT_TRUE(error_is_disk_full(m.error().error));
  }
  // A corruption verdict while the disk is full leaves the file untouched.
  {
    LogCapture logs;
    CacheFixture f;
    store_testing::write_file(f.db(), "keep me");
    // The two halves of the fault disagree: the flag permits a rebuild while the error says the
    // disk is full. The disk error takes precedence, because a file deleted now might not be
    // writable again.
    auto r = settle_fault(f.db(), CacheOpenFault{true, sqlite::failure(sqlite::kFull, "database or disk is full")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(f.db()));
    EXPECT_EQ(logs.count("cache DB out of space; leaving it untouched"), 1u);
  }
}

TEST(CacheDb, ConflictingLedgerIsRebuilt) {
  CacheFixture f;
  ASSERT_TRUE(open_cache_db(f.db()));
  {
    // The inner scope closes this connection before the file is opened again below.
    auto raw = sqlite::Connection::open(f.db(), sqlite::kOpenReadWrite);
    // A version this build does not know: one past its last.
    const std::int32_t future = std::ranges::max(cache_db_migrations(), {}, &Migration::version).version + 1;
    ASSERT_TRUE(raw->exec("INSERT INTO schema_migrations VALUES (" + std::to_string(future) +
                          ", 'future', '2024-01-01T00:00:00Z', '1')"));
    // A marker row: finding view_state empty after the next open shows that the file was replaced
    // and not merely repaired.
    ASSERT_TRUE(raw->exec("INSERT INTO view_state VALUES ('a.md', 'k')"));
  }
  auto conn = open_cache_db(f.db());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(store_testing::count_rows(*conn, "view_state"), 0);
  EXPECT_EQ(store_testing::count_rows(*conn, kMigrationLedgerTable), 12);
}

TEST(CacheDb, CorruptWorkIsRecoveredOnceFromTheNotes) {
  LogCapture logs;
  CacheFixture f;
  store_testing::write_file(f.vault.path() / "a.md", "# A");
  int runs = 0;
  // Run 1 reports corruption, the cache recreates the file and indexes a.md, and run 2 then sees
  // one page. Work passed to with_conn_recovering may run twice, so it must tolerate being
  // repeated.
  auto corrupt_once = [&](sqlite::Connection& conn) -> Result<void> {
    if (++runs == 1) return std::unexpected(sqlite::failure(sqlite::kCorrupt, "database disk image is malformed"));
    EXPECT_EQ(store_testing::count_rows(conn, "pages"), 1);
    return {};
  };
  ASSERT_TRUE(f.cache.with_conn_recovering(kVault, f.vault.path(), corrupt_once));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(f.index->rebuilds, 1);
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);

  // Recovery is tried once per call. The second corruption goes back to the caller instead of
  // starting another rebuild, so the total moves from 1 to 2.
  auto always = [](sqlite::Connection&) -> Result<void> {
    return std::unexpected(sqlite::failure(sqlite::kCorrupt, "database disk image is malformed"));
  };
  auto twice = f.cache.with_conn_recovering(kVault, f.vault.path(), always);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is_sqlite_corruption(twice.error()));
  EXPECT_EQ(f.index->rebuilds, 2);
}

TEST(CacheDb, CorruptionWithTheVaultFolderGoneAnswersThePresenceRefusal) {
  CacheFixture f;
  // This folder is never created, so there are no notes to index from. An empty index must not
  // pass for a successful recovery, hence the error.
  const auto root = f.vault.path() / "gone";
  auto r = f.cache.with_conn_recovering(kVault, root, [](sqlite::Connection&) -> Result<void> {
    return std::unexpected(sqlite::failure(sqlite::kNotADb, "file is not a database"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "vault error: this vault's folder isn't available, so nothing was written: " + root.string());
  EXPECT_TRUE(fs::exists(f.db()));  // the fresh, empty file stays
}

TEST(CacheDb, DiscardAndPoisonedLock) {
  CacheFixture f;
  // Nothing has been created yet, and discarding still succeeds without leaving a vault folder
  // behind.
  EXPECT_TRUE(discard_cache_db(f.cache, kVault));
  EXPECT_FALSE(fs::exists(f.data.path() / kVault));
  ASSERT_TRUE(f.cache.with_conn_recovering(kVault, f.vault.path(), [](sqlite::Connection&) -> Result<void> { return {}; }));
  EXPECT_TRUE(discard_cache_db(f.cache, kVault));
  EXPECT_FALSE(fs::exists(f.db()));
  // Once poisoned, the cache refuses even work that would succeed.
  f.cache.poison_for_tests();
  auto r = f.cache.with_conn_recovering(kVault, f.vault.path(), [](sqlite::Connection&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: cache-db lock poisoned");
}

}  // namespace
}  // namespace tovel
