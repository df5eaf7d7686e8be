// Opening a vault's history store: creation, the read-side open that creates
// nothing, setting an untrusted store aside, leaving an unusable one alone
// behind the open latch, the V1 upgrade and the rebuild of a poisoned connection.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "features/history/db/open.hpp"
#include "features/history/db/schema.hpp"
#include "kernel/store/migrations.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::history {
namespace {

using namespace std::chrono_literals;
using testing::HistoryFixture;
using testing::kStartSecs;
using testing::mode_of;
using testing::query_int;
using tovel::testing::LogCapture;
using tovel::testing::slurp;
using tovel::testing::spit;

// Stores are opened through `HistoryDb` on a clock the tests control, after the file has been left
// missing, damaged, locked, outdated or half written. `store_for_vault` creates a missing store,
// while `connection_for_vault` succeeds with an empty optional instead. A file judged corrupt is
// renamed to a name built from the current second, with `-2` and so on for repeats, and a fresh
// store takes its place. Other failures leave the file alone and start a latch that refuses
// further opens for thirty seconds. The writer connection sits in a lockable slot, which a hold
// empties and an exception during use poisons.
std::filesystem::path aside_name(const std::filesystem::path& store, int n) {
  std::string name = store.native() + ".corrupt-" + std::to_string(kStartSecs);
  if (n > 1) name += "-" + std::to_string(n);
  return name;
}

// The pattern leaves out `schema_migrations`, so the result covers the store's own tables and not
// the migration ledger.
std::int64_t table_count(sqlite::Connection& conn) {
  return query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'history_%'");
}

// This opens the file directly, without the checks, migrations or latch of `HistoryDb`, so a test
// can prepare or lock a store behind its back. It throws on failure because GoogleTest's fatal
// assertions work only in functions returning void.
sqlite::Connection raw_open(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

// A plain database whose table spans several pages: a page can then be damaged on purpose.
void write_paged_db(const std::filesystem::path& path) {
  auto conn = raw_open(path);
  // The page size has to be set before the first table is created. 200 rows of 200 characters are
  // about 40 KB, so the table fills roughly ten pages of 4096 bytes, and page 3 exists to be
  // damaged.
  auto made = conn.exec(
      "PRAGMA page_size = 4096; CREATE TABLE a (x INTEGER PRIMARY KEY, y TEXT);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
      "INSERT INTO a (y) SELECT printf('%.200c', 'v') FROM c;");
  if (!made) throw std::runtime_error(made.error().message());
}

// Opening for both reading and writing keeps the existing content. Opening for output alone would
// truncate the file, and there would be no database left around the damage.
void overwrite(const std::filesystem::path& path, std::size_t offset, std::string_view bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(HistoryOpen, FirstWriteSideOpenCreatesTheStoreAndAReadNeverDoes) {
  HistoryFixture fx;
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // there is a store. A missing store is therefore a success with nothing inside.
  auto read = fx.db->connection_for_vault(*fx.slot());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_FALSE(read->has_value()) << "no store";
  EXPECT_FALSE(std::filesystem::exists(fx.vault_dir())) << "a read creates nothing";

  auto opened = fx.db->store_for_vault(*fx.slot());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(mode_of(fx.vault_dir()), 0700u);
  EXPECT_EQ(mode_of(fx.store_path()), 0600u);
  EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) FROM schema_migrations"), 2);
  // SQLite reports 2 for incremental auto-vacuum, the mode in which freed pages can be given back
  // to the file system on request.
  EXPECT_EQ(query_int(*opened, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(query_int(*opened, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) FROM history_records"), 0);
  EXPECT_EQ(table_count(*opened), 10) << "pages, aliases, bindings, content, records, cursor, part sessions, "
                                         "relay deletes, skipped, paused";

  auto again = fx.db->connection_for_vault(*fx.slot());
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(query_int(**again, "SELECT COUNT(*) FROM schema_migrations"), 2) << "an existing store migrates nothing";
}

TEST(HistoryOpen, AHeldStoreIsClosedAndOpensAgainOnlyOnceTheHoldIsDropped) {
  HistoryFixture fx;
  {
    // The opened store is moved into the writer slot so that the hold below has a live connection
    // to close.
    auto opened = fx.db->store_for_vault(*fx.slot());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto writer = fx.db->lock_connection(*fx.slot(), ConnectionRole::Writer);
    *writer = std::move(*opened);
  }
  auto hold = fx.db->hold_vault_store(testing::kVaultId);
  ASSERT_NE(hold, nullptr);
  EXPECT_FALSE(fx.db->lock_connection(*fx.slot(), ConnectionRole::Writer)->has_value()) << "the writer was closed";
  // Repeating the attempt shows that a refusal under a hold is stable, and that reads are turned
  // away as well as writes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused_write = fx.db->store_for_vault(*fx.slot());
    ASSERT_FALSE(refused_write.has_value());
    EXPECT_NE(refused_write.error().message().find("its vault folder is being moved"), std::string::npos);
    EXPECT_FALSE(fx.db->connection_for_vault(*fx.slot()).has_value());
  }
  // Holds add up. Dropping the first while the second is alive must not reopen the store, and once
  // both are gone it opens at once with no waiting time.
  auto second = fx.db->hold_vault_store(testing::kVaultId);
  hold.reset();
  EXPECT_FALSE(fx.db->store_for_vault(*fx.slot()).has_value()) << "a second hold still keeps it shut";
  second.reset();
  auto reopened = fx.db->store_for_vault(*fx.slot());
  EXPECT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(fx.db->hold_vault_store("a/b"), nullptr) << "an invalid vault id holds nothing";
}

TEST(HistoryOpen, UntrustedStoresAreSetAsideWholeAndAFreshStoreAnswers) {
  struct Case {
    const char* what;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*damage)(const std::filesystem::path& store);
    const char* logged;  // a fragment of the failure in the warning
  };
  const Case cases[] = {
      {"random bytes", [](const std::filesystem::path& p) { spit(p, std::string(5000, '\x5a') + "not a database"); },
       "history DB corrupt; quarantining and starting fresh"},
      {"damaged schema page",
       [](const std::filesystem::path& p) {
         write_paged_db(p);
         // The first 100 bytes of an SQLite file are the database header. Writing just after them
         // leaves the file recognisable as a database while its schema page cannot be parsed.
         overwrite(p, 100, std::string(8, '\xff'));  // the b-tree header of page 1
       },
       "database disk image is malformed"},
      {"damaged table page",
       [](const std::filesystem::path& p) {
         write_paged_db(p);
         // Page 3 starts at byte 8192, so this overwrites bytes 8292 to 8591 and leaves the page's
         // own header intact. The schema still reads correctly, and it takes `quick_check` to find
         // the damage.
         overwrite(p, 2 * 4096 + 100, std::string(300, '\xee'));  // cells of a leaf page
       },
       "quick_check failed: "},
      {"unreadable migration ledger",
       [](const std::filesystem::path& p) {
         // This database is sound as far as SQLite is concerned. It is the ledger row that cannot
         // be read, which is enough for the store to be set aside.
         auto conn = raw_open(p);
         (void)conn.exec(
             "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_on TEXT NOT "
             "NULL, checksum TEXT NOT NULL); INSERT INTO schema_migrations VALUES (1, 'history', 'yesterday', 'x');");
       },
       "migration ledger cannot be read"},
  };
  for (const Case& c : cases) {
    HistoryFixture fx;
    LogCapture logs;
    std::filesystem::create_directories(fx.vault_dir());
    c.damage(fx.store_path());
    // The bytes are taken after the damage and before the open, so they can be compared with the
    // renamed file to prove that nothing was repaired or dropped on the way.
    const std::string damaged = slurp(fx.store_path());

    // The read side is used on purpose. It does not create a missing store, but when it sets a
    // corrupt one aside it does put a fresh one in its place, so the inner optional is filled.
    auto opened = fx.db->connection_for_vault(*fx.slot());
    ASSERT_TRUE(opened.has_value()) << c.what << ": " << opened.error().message();
    ASSERT_TRUE(opened->has_value()) << c.what;
    EXPECT_EQ(query_int(**opened, "SELECT COUNT(*) FROM schema_migrations"), 2) << c.what;
    EXPECT_EQ(slurp(aside_name(fx.store_path(), 1)), damaged) << c.what << ": set aside whole";
    EXPECT_EQ(mode_of(fx.store_path()), 0600u) << c.what;
    EXPECT_EQ(logs.count(c.logged), 1u) << c.what << "\n" << logs.text();
    // Setting the file aside ended in a working store, so it does not count as a failed open.
    EXPECT_EQ(fx.db->health_snapshot(testing::kVaultId).causes.count("store-open"), 0u) << c.what;
  }
}

TEST(HistoryOpen, SecondCorruptionInTheSameSecondTakesTheNextName) {
  HistoryFixture fx;
  std::filesystem::create_directories(fx.vault_dir());
  // The clock is not advanced between the rounds, so both renames fall in the same second. The
  // first takes the plain name and the second gets `-2`.
  for (int n = 1; n <= 2; ++n) {
    // The fill is 'b' in the first round and 'c' in the second, so a rename that overwrote the
    // earlier file would show up as wrong content.
    const std::string bytes(4096, static_cast<char>('a' + n));
    spit(fx.store_path(), bytes);
    auto opened = fx.db->store_for_vault(*fx.slot());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(slurp(aside_name(fx.store_path(), n)), bytes) << n;
  }
}

TEST(HistoryOpen, LockedStoreIsLeftUntouchedAndLatchedForThirtySeconds) {
  HistoryFixture fx;
  ASSERT_TRUE(fx.db->store_for_vault(*fx.slot()).has_value());
  const std::string before = slurp(fx.store_path());
  auto holder = raw_open(fx.store_path());
  // An exclusive transaction on a second connection makes the store impossible to read without
  // harming it. The open must treat that as unusable, not as corrupt.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));

  LogCapture logs;
  auto failed = fx.db->connection_for_vault(*fx.slot());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(logs.count("history DB unusable (not confirmed corruption); leaving it untouched"), 1u);
  EXPECT_EQ(logs.count("history store open failed; latching until the retry window"), 1u);
  // The tally holds a count of one, the start time twice in milliseconds, and the active flag. The
  // two times agree because there has been a single failure.
  EXPECT_EQ(fx.db->health_snapshot(testing::kVaultId).causes.at("store-open"),
            (HealthTally{1, static_cast<std::uint64_t>(kStartSecs) * 1000, static_cast<std::uint64_t>(kStartSecs) * 1000,
                         true}));

  // Released now, but within the window nothing is tried.
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  // The steps add up to 0, 10,000 and 29,999 ms since the failure, so the last attempt is one
  // millisecond before the window ends. The lock is already gone, so these refusals come from the
  // latch alone.
  for (auto step : {0ms, 10000ms, 19999ms}) {  // at 0 s, 10 s and 29.999 s
    fx.clock.advance(step);
    auto refused_write = fx.db->store_for_vault(*fx.slot());
    auto refused_read = fx.db->connection_for_vault(*fx.slot());
    ASSERT_FALSE(refused_write.has_value());
    ASSERT_FALSE(refused_read.has_value());
    for (const AppError* e : {&refused_write.error(), &refused_read.error()}) {
      EXPECT_TRUE(e->message().starts_with("io error: history store unavailable: ")) << e->message();
    }
  }
  // The earlier warning is still the only one, although six more opens were asked for in the loop.
  EXPECT_EQ(logs.count("history DB unusable"), 1u) << "no open was attempted while latched";
  EXPECT_EQ(slurp(fx.store_path()), before) << "byte-identical";

  // This brings the total to exactly 30,000 ms, the first moment at which an open is tried again.
  fx.clock.advance(1ms);
  auto retried = fx.db->connection_for_vault(*fx.slot());
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_TRUE(retried->has_value());
  const HealthTally after = fx.db->health_snapshot(testing::kVaultId).causes.at("store-open");
  EXPECT_FALSE(after.active);
  // The successful open cleared the active flag but kept the count, and the refusals during the
  // window added nothing to it.
  EXPECT_EQ(after.count, 1u);
}

TEST(HistoryOpen, LedgerNamingAMigrationThisBuildLacksIsNeitherOpenedNorSetAside) {
  HistoryFixture fx;
  {
    auto made = fx.db->store_for_vault(*fx.slot());
    ASSERT_TRUE(made.has_value());
    // The ledger already holds versions 1 and 2, so this adds a version that the program has no
    // migration for. The inner scope closes the connection before the file's bytes are read.
    ASSERT_TRUE(made->exec("INSERT INTO schema_migrations VALUES (3, 'from_a_newer_build', '2030-01-01T00:00:00Z', '1')"));
  }
  const std::string before = slurp(fx.store_path());
  auto failed = fx.db->connection_for_vault(*fx.slot());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("V3__from_a_newer_build"), std::string::npos) << failed.error().message();
  // The file may be perfectly good for a program that knows version 3, so it must not be renamed
  // or changed. The failure is latched like other unusable stores, as the write-side attempt below
  // shows.
  EXPECT_FALSE(std::filesystem::exists(aside_name(fx.store_path(), 1)));
  EXPECT_EQ(slurp(fx.store_path()), before);
  auto latched = fx.db->store_for_vault(*fx.slot());
  ASSERT_FALSE(latched.has_value());
  EXPECT_TRUE(latched.error().message().starts_with("io error: history store unavailable: "));
}

TEST(HistoryOpen, VersionOneStoreOpensEmptyAtVersionTwoWithItsPagesReclaimed) {
  HistoryFixture fx;
  std::filesystem::create_directories(fx.vault_dir());
  {
    auto conn = raw_open(fx.store_path());
    // The auto-vacuum mode has to be chosen before any table exists, so it comes ahead of the
    // migration. Without it the pages freed by the upgrade could not be returned incrementally.
    ASSERT_TRUE(conn.exec("PRAGMA auto_vacuum = INCREMENTAL"));
    // Taking the first migration alone builds a genuine version 1 store, including the
    // `history_revisions` table that version 2 removes.
    ASSERT_TRUE(run_migrations(conn, history_db_migrations().first(1), fx.clock));
    ASSERT_TRUE(conn.exec(
        "INSERT INTO history_pages (id, path) VALUES (x'01', 'a.md');"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
        "INSERT INTO history_content (hash, bytes, utf8) SELECT randomblob(32), randomblob(3000), 0 FROM c;"
        "INSERT INTO history_revisions (page, seq, minted_at_ms, kind, actors, content) "
        "SELECT x'01', rowid, 1, 'save', x'00', hash FROM history_content;"));
  }
  // The 300 contents of 3000 random bytes come to about 900 KB. The size is read after the inner
  // scope has closed the connection, so it reflects the finished file.
  const auto size_before = std::filesystem::file_size(fx.store_path());

  auto opened = fx.db->store_for_vault(*fx.slot());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(query_int(*opened, "SELECT MAX(version) FROM schema_migrations"), 2);
  for (const char* table : {"history_pages", "history_content", "history_records"}) {
    EXPECT_EQ(query_int(*opened, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history_revisions'"), 0);
  // An empty free list together with the smaller file shows that the pages of the dropped data
  // were released, not merely marked for reuse.
  EXPECT_EQ(query_int(*opened, "PRAGMA freelist_count"), 0);
  EXPECT_LT(std::filesystem::file_size(fx.store_path()), size_before / 4);
  EXPECT_FALSE(std::filesystem::exists(aside_name(fx.store_path(), 1))) << "the file keeps its name and place";
}

TEST(HistoryOpen, WriterPoisonedMidwayIsRebuiltAndTallied) {
  HistoryFixture fx;
  auto slot = fx.slot();
  // The exception leaves the block while the writer guard is held and a transaction is open.
  // Releasing the guard in that way is what marks the connection as poisoned.
  EXPECT_THROW(
      {
        auto guard = fx.db->lock_connection(*slot, ConnectionRole::Writer);
        auto opened = fx.db->store_for_vault(*slot);
        ASSERT_TRUE(opened.has_value());
        *guard = std::move(*opened);
        ASSERT_TRUE((*guard)->exec("BEGIN; INSERT INTO history_pages (id, path) VALUES (x'01', 'half.md')"));
        throw std::runtime_error("the holder failed midway");
      },
      std::runtime_error);

  LogCapture logs;
  // The poisoning is noticed at the next lock, not when the exception passes. The old connection
  // is dropped, the event is logged and tallied, and the caller gets an empty slot to fill.
  auto guard = fx.db->lock_connection(*slot, ConnectionRole::Writer);
  EXPECT_FALSE(guard->has_value()) << "the poisoned connection was dropped";
  EXPECT_EQ(logs.count("history connection was poisoned by a panicking caller; rebuilt"), 1u);
  EXPECT_EQ(fx.db->health_snapshot(testing::kVaultId).causes.at("connection-poisoned").count, 1u);

  auto opened = fx.db->store_for_vault(*slot);
  ASSERT_TRUE(opened.has_value());
  *guard = std::move(*opened);
  // The id differs from the one in the abandoned insert, so a leftover row would not collide but
  // would raise the count to 2. Closing a connection with an open transaction rolls it back, which
  // leaves one page.
  ASSERT_TRUE((*guard)->exec("INSERT INTO history_pages (id, path) VALUES (x'02', 'whole.md')"));
  EXPECT_EQ(query_int(**guard, "SELECT COUNT(*) FROM history_pages"), 1) << "the half-made transaction rolled back";
}

}  // namespace
}  // namespace tovel::history
